#pragma once

#include "net/loop/deadline_queue.h"
#include "net/loop/loop_backend.h"
#include "net/loop/loop_handle.h"
#include "net/loop/timer_queue.h"
#include "net/loop/turn_scheduler.h"

#include <boost/intrusive/list.hpp>

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace net {

/// One worker's event loop: its back end (epoll or io_uring, LoopBackend) over its descriptors,
/// tasks posted from other threads, deadlines, timers, the turn scheduler that orders each turn
/// and grants its shares, and what the objects of a worker share (the receive buffer of read
/// passes, spare send storage, a scratch buffer, and the layer above's per-worker data).
class EventLoop : private TurnScheduler::Phases {
    using AutoUnlink = boost::intrusive::link_mode<boost::intrusive::auto_unlink>;

public:
    using Task = std::function<void()>;
    using Clock = DeadlineQueue::Clock;
    using Watcher = TurnScheduler::Watcher;
    using Job = TurnScheduler::Job;
    template <typename Owner, void (Owner::*Method)()>
    using MemberJob = TurnScheduler::MemberJob<Owner, Method>;
    static constexpr uint32_t kLookAgain = TurnScheduler::kLookAgain;
    /// Both directions, edge-triggered.
    static constexpr uint32_t kBothWays = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

    /// What lives on the loop until it closes, such as a connection: the loop closes what is left
    /// when it goes.
    class Resident : public boost::intrusive::list_base_hook<AutoUnlink> {
    public:
        Resident() = default;
        Resident(const Resident&) = delete;
        Resident& operator=(const Resident&) = delete;
        /// Closes at once: the loop is going.
        virtual void evict() = 0;

    protected:
        ~Resident() = default;
    };

    /// What a layer above keeps for each worker; made once the loop exists, destroyed with it
    /// after its residents.
    class Local {
    public:
        virtual ~Local() = default;
    };

    /// `now` is where deadlines read the time: the steady clock, or a test's own.
    explicit EventLoop(DeadlineQueue::Now now = &Clock::now);
    /// Evicts the residents still on it, then drops the local data.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    /// Runs turns on the calling thread until stop().
    void run();
    /// One turn, waiting at most `maxWait` for events; what it sent has left when it returns. For
    /// tests that drive a loop themselves.
    void runTurn(Clock::duration maxWait);
    /// Makes run() return after the current turn. Any thread.
    void stop();
    /// Runs `task` on the loop's thread during its next turn. Any thread.
    void post(Task task);
    /// True on the thread that runs the loop (or, while it does not run, on any thread).
    bool inLoopThread() const;

    /// Registers `fd` for both directions, edge-triggered; false (errno set) when refused. A
    /// connection's socket is the back end's own stream instead (LoopBackend::openStream).
    [[nodiscard]] bool watch(int fd, Watcher& watcher) {
        return mBackend->watch(fd, watcher, kBothWays);
    }
    /// Registers `fd` for input, edge-triggered, where other loops watch the same socket (one that
    /// every worker accepts on): what comes wakes one loop that waits, not all of them, and a busy
    /// loop may find it taken. Its watcher is a shared priority watcher (TurnScheduler): new
    /// connections are taken before a long turn's reading, so clients that keep a worker busy
    /// cannot fill the listen queue. Unwatch it with unwatchPriority before closing: epoll forgets
    /// a descriptor only once every descriptor of its socket is closed. false (errno set) when
    /// epoll refuses.
    [[nodiscard]] bool watchShared(int fd, Watcher& watcher);
    /// Registers `fd` for input, edge-triggered, for a priority watcher (TurnScheduler): its
    /// events are handled before every other event of the same wait, so what it learns holds for
    /// all of them. false (errno set) when epoll refuses.
    [[nodiscard]] bool watchPriority(int fd, Watcher& watcher);
    void unwatch(int fd);
    /// Unregisters a priority watcher.
    void unwatchPriority(int fd, Watcher& watcher);

    /// Runs `job` once what is being handled now returns, in the order asked.
    void soon(Job& job) { mScheduler.soon(job); }
    TurnScheduler& scheduler() { return mScheduler; }
    /// Keeps `object` alive until the end of the turn: an event of this turn may still name it.
    void keepUntilTurnEnd(std::shared_ptr<void> object);
    void adopt(Resident& resident);
    /// Closes an eighth of the idle connections (deadline entries that say they are), one at
    /// least and `most` at most, those idle longest first; how many it closed.
    size_t closeIdle(size_t most) { return mDeadlines.closeIdle(most); }

    /// How the loop waits and moves a connection's bytes.
    LoopBackend& backend() { return *mBackend; }
    DeadlineQueue& deadlines() { return mDeadlines; }
    /// Jobs at any time, run after the turn's deadlines; on the loop's thread.
    TimerQueue& timers() { return mTimers; }
    /// What reaches this loop from any thread, and safely does nothing once it is gone.
    const std::shared_ptr<LoopHandle>& handle() const { return mHandle; }
    /// Where a read pass lands when its connection holds no bytes of its own.
    char* receiveBuffer(size_t size);
    /// Storage of a written chunk, kept for the next copied send of any connection of this loop:
    /// idle connections hold none.
    std::string& spareStorage() { return mSpare; }
    /// Reused by everything this loop serializes; on the loop's thread only.
    std::string& scratch();

    void attach(std::unique_ptr<Local> local) { mLocal = std::move(local); }
    Local* local() const { return mLocal.get(); }

private:
    using ResidentList =
        boost::intrusive::list<Resident, boost::intrusive::constant_time_size<false>>;

    /// One turn; what it sends leaves with the next wait.
    void turn(Clock::duration maxWait);
    size_t wait(bool block, std::span<TurnScheduler::Ready> ready) override;
    void runPosted() override;
    void runExpired() override;
    /// How long the turn's wait may last: until the next deadline or `maxWait`; -1 for ever.
    int waitMilliseconds(Clock::duration maxWait) const;

    std::unique_ptr<LoopBackend> mBackend;
    std::shared_ptr<LoopHandle> mHandle;
    std::atomic<bool> mStopped{false};
    std::atomic<std::thread::id> mThread{};
    Clock::duration mMaxWait{};

    std::mutex mPostedLock;
    std::vector<Task> mPosted;
    std::vector<Task> mRunning;

    DeadlineQueue mDeadlines;
    TimerQueue mTimers;
    TurnScheduler mScheduler;
    std::vector<std::shared_ptr<void>> mKeep;
    ResidentList mResidents;

    std::unique_ptr<char[]> mReceive;
    size_t mReceiveSize = 0;
    std::string mSpare;
    std::string mScratch;
    std::unique_ptr<Local> mLocal;
};

} // namespace net
