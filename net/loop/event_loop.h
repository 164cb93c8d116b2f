#pragma once

#include "net/loop/deadline_queue.h"
#include "net/loop/loop_handle.h"
#include "net/loop/timer_queue.h"

#include <boost/intrusive/list.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net {

/// One worker's event loop: edge-triggered epoll over its descriptors, tasks posted from other
/// threads, deadlines, work owed for this turn's end or the next turn, and what the objects of a
/// worker share (the receive buffer of read passes, spare send storage, a scratch buffer, and the
/// layer above's per-worker data). A descriptor is registered once for both directions; a read
/// that returns less than it asked for has drained the socket, so a request costs one read and
/// one write and no re-arming.
///
/// A turn: wait for events (not at all while work is owed for this turn), let the reads cut short
/// in earlier turns go on within the turn's share of reading, handle the events (those of the
/// watchers that go first before the others, and those watchers again every kEventsBetweenFirst),
/// run the posted tasks, the expired deadlines, the timers due and the work owed since the last
/// turn, then the work owed at the turn's end. Work asked for soon runs
/// as soon as the event, task, deadline or job being handled returns.
class EventLoop {
    using AutoUnlink = boost::intrusive::link_mode<boost::intrusive::auto_unlink>;

public:
    using Task = std::function<void()>;
    using Clock = DeadlineQueue::Clock;
    /// The events a watcher that goes first is called with between events: none came for it,
    /// but something may have.
    static constexpr uint32_t kLook = 0;

    /// Something whose descriptor the loop watches.
    class Watcher {
    public:
        /// The epoll events that came for the descriptor; kLook for a watcher that goes first,
        /// called between events to take what came meanwhile.
        virtual void onEvents(uint32_t events) = 0;

    protected:
        ~Watcher() = default;
    };

    /// Work an object owes the loop, embedded in the object: queued at most once, and unlinked
    /// when its owner goes, so no queue of the loop can name the dead.
    class Job : public boost::intrusive::list_base_hook<AutoUnlink> {
    public:
        Job() = default;
        Job(const Job&) = delete;
        Job& operator=(const Job&) = delete;
        bool isQueued() const { return is_linked(); }
        void cancel() { unlink(); }
        virtual void run() = 0;

    protected:
        ~Job() = default;
    };

    /// A Job that calls a member function of its owner.
    template <typename Owner, void (Owner::*Method)()>
    class MemberJob final : public Job {
    public:
        explicit MemberJob(Owner& owner) : mOwner(owner) {}
        void run() override { (mOwner.*Method)(); }

    private:
        Owner& mOwner;
    };

    /// A figure that holds for one turn, such as the reads a connection took in it or what
    /// it had written when the turn began: set to `fresh` the first time it is asked for in each
    /// turn.
    template <typename Figure>
    class ThisTurn {
    public:
        Figure& in(const EventLoop& loop, Figure fresh) {
            if (mTurn != loop.turn()) {
                mTurn = loop.turn();
                mFigure = fresh;
            }
            return mFigure;
        }

    private:
        uint64_t mTurn = ~uint64_t{0};
        Figure mFigure{};
    };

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
    /// One turn, waiting at most `maxWait` for events. For tests that drive a loop themselves.
    void runTurn(Clock::duration maxWait);
    /// Makes run() return after the current turn. Any thread.
    void stop();
    /// Runs `task` on the loop's thread during its next turn. Any thread.
    void post(Task task);
    /// True on the thread that runs the loop (or, while it does not run, on any thread).
    bool inLoopThread() const;

    /// Registers `fd` for both directions, edge-triggered; false (errno set) when epoll refuses.
    [[nodiscard]] bool watch(int fd, Watcher& watcher);
    /// Registers `fd` for input, edge-triggered, where other loops watch the same socket (one that
    /// every worker accepts on): what comes wakes one loop that waits, not all of them, and a busy
    /// loop may find it taken. Its watcher goes first, as with watchFirst, in a turn that may run
    /// long (its batch full, or reads left for later): new connections are then taken before the
    /// turn's reading, so clients that keep a worker busy cannot fill the listen queue. In a
    /// short turn it keeps the kernel's order. Unwatch it with unwatchFirst before closing: epoll
    /// forgets a descriptor only once every descriptor of its socket is closed. false (errno set)
    /// when epoll refuses.
    [[nodiscard]] bool watchShared(int fd, Watcher& watcher);
    /// Registers `fd` for input, edge-triggered, for a watcher that goes first: its events are
    /// handled before every other event of the same wait, so what it learns holds for all of
    /// them. A wait that fills its batch may have left its events for the next one: it is then
    /// called anyway, with EPOLLIN. A turn calls it again every kEventsBetweenFirst events or
    /// resumed reads, with kLook. false (errno set) when epoll refuses.
    [[nodiscard]] bool watchFirst(int fd, Watcher& watcher);
    void unwatch(int fd);
    /// Unregisters a watcher that goes first.
    void unwatchFirst(int fd, Watcher& watcher);

    /// Runs `job` at the end of this turn; nothing if it is queued already.
    void atTurnEnd(Job& job);
    /// Runs `job` once what is being handled now returns, before anything else, in the order
    /// asked: work that must follow it closely (the trace lines of the messages just read, then
    /// the echoes they let go). Nothing if it is queued already.
    void soon(Job& job);
    /// Runs `job` in the next turn, which then does not wait for events; nothing if it is queued
    /// already, for this turn or the next.
    void nextTurn(Job& job);
    /// Runs `job` after kMemoryRetryPause; nothing if it is queued already.
    void retryLater(Job& job);
    /// Runs `job` in a later turn, before that turn's events, while the turn's share of reading
    /// lasts: reads cut short go on in the order they were cut, those that got nothing of a
    /// turn's share (`tookShare` false) before those that got some. Nothing if it is queued
    /// already.
    void readLater(Job& job, bool tookShare);
    /// Whether this turn may still read more than each connection's first read of its event.
    bool mayReadMore() const { return mDeadlines.now() < mReadUntil; }
    /// Keeps `object` alive until the end of the turn: an event of this turn may still name it.
    void keepUntilTurnEnd(std::shared_ptr<void> object);
    void adopt(Resident& resident);
    /// Closes an eighth of the idle connections (deadline entries that say they are), one at
    /// least and `most` at most, those idle longest first; how many it closed.
    size_t closeIdle(size_t most) { return mDeadlines.closeIdle(most); }

    /// Counts turns: per-turn budgets start again when it moves.
    uint64_t turn() const { return mTurn; }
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
    using JobList = boost::intrusive::list<Job, boost::intrusive::constant_time_size<false>>;
    using ResidentList =
        boost::intrusive::list<Resident, boost::intrusive::constant_time_size<false>>;

    void runPosted();
    /// How long the turn's wait may last: not at all while work waits, else until the next
    /// deadline or `maxWait`; -1 for ever.
    int waitMilliseconds(Clock::duration maxWait) const;
    /// Reads of connections cut short before, within this turn's share.
    void readLeftForLater();
    /// Calls each watcher that goes first with kLook, between the events of a long turn; those of
    /// shared sockets too when `shared`.
    void callFirst(bool shared);
    /// Runs and unlinks each job of `list`, and what each asks for soon; one queued again
    /// meanwhile waits for its next round.
    void runAll(JobList& list);
    /// Runs what was asked for soon, and what that asks for in turn.
    void runSoon();

    /// Runs the jobs that wait for kMemoryRetryPause.
    class RetryTimer final : public DeadlineQueue::Entry {
    public:
        explicit RetryTimer(EventLoop& loop) : mLoop(loop) {}

    private:
        void onDeadline() override { mLoop.runAll(mLoop.mRetry); }
        EventLoop& mLoop;
    };

    int mEpoll;
    int mWake;
    std::shared_ptr<LoopHandle> mHandle;
    std::atomic<bool> mStopped{false};
    std::atomic<std::thread::id> mThread{};
    uint64_t mTurn = 0;
    std::vector<Watcher*> mFirst;
    /// Watchers of shared sockets, which go first only in a turn that may run long.
    std::vector<Watcher*> mSharedFirst;

    std::mutex mPostedLock;
    std::vector<Task> mPosted;
    std::vector<Task> mRunning;

    /// Before the deadlines, which unlink it when they go.
    RetryTimer mRetryTimer{*this};
    DeadlineQueue mDeadlines;
    TimerQueue mTimers;
    JobList mRetry;
    JobList mReadLater;           ///< cut short with nothing of the share
    JobList mReadLaterAfter;      ///< cut short after some of it
    Clock::time_point mReadUntil; ///< the end of this turn's share of reading
    JobList mAtTurnEnd;
    JobList mNextTurn;
    JobList mThisTurn; ///< what the last turn owed to this one
    JobList mSoon;
    std::vector<std::shared_ptr<void>> mKeep;
    ResidentList mResidents;

    std::unique_ptr<char[]> mReceive;
    size_t mReceiveSize = 0;
    std::string mSpare;
    std::string mScratch;
    std::unique_ptr<Local> mLocal;
};

} // namespace net
