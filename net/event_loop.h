#pragma once

#include "net/deadline_queue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net {

class TcpConnection;

/// One worker's event loop: edge-triggered epoll over its sockets, tasks posted from other
/// threads, its connections' deadlines, and what its connections share (the receive buffer for
/// read passes, spare send storage, the memory trim). A descriptor is registered once for both
/// directions; a read that returns less than it asked for has drained the socket, so a request
/// costs one read and one write and no re-arming.
///
/// A turn: wait for events (not at all while a connection has a read pass owed), handle them (a
/// connection writes what its read passes produced as soon as they are done: all the responses
/// of one event leave in one write), run the posted tasks and the expired deadlines and the read
/// passes owed, and last write whatever else the turn queued.
class EventLoop {
public:
    using Task = std::function<void()>;
    using Clock = DeadlineQueue::Clock;

    /// Something whose descriptor the loop watches.
    class Watcher {
    public:
        /// The epoll events that came for the descriptor.
        virtual void onEvents(uint32_t events) = 0;

    protected:
        ~Watcher() = default;
    };

    /// `now` is where deadlines read the time: the steady clock, or a test's own.
    explicit EventLoop(DeadlineQueue::Now now = &Clock::now);
    /// Closes the connections still open on it.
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
    /// True on the thread that runs the loop (or, before it runs, on any thread).
    bool inLoopThread() const;

    void watch(int fd, Watcher& watcher);
    void unwatch(int fd);

    /// Runs `task` before any output queued meanwhile is written: at the latest at the end of the
    /// turn, sooner when a connection writes right after its read passes.
    void beforeWrites(Task task);
    /// Runs the tasks waiting for the next write.
    void runBeforeWrites();
    /// `connection` writes its output at the end of this turn.
    void flushAtTurnEnd(TcpConnection& connection);
    /// `connection` gets a read pass next turn without waiting for an event: it stopped reading
    /// while the socket may hold more.
    void readNextTurn(std::shared_ptr<TcpConnection> connection);
    /// Keeps `object` alive until the end of the turn, so a connection closed while an event or a
    /// flush for it is still pending in this turn is not freed under it.
    void keepUntilTurnEnd(std::shared_ptr<void> object);

    /// The connections of this loop, closed when it goes.
    void adopt(std::shared_ptr<TcpConnection> connection);
    void release(TcpConnection& connection);

    DeadlineQueue& deadlines() { return mDeadlines; }
    /// Where a read pass lands when its connection holds no bytes of its own.
    char* receiveBuffer(size_t size);
    /// Storage of a written chunk, kept for the next copied send of any connection of this loop:
    /// idle connections hold none.
    std::string& spareStorage() { return mSpare; }
    /// The allocator keeps what large buffers freed; once a burst of them is over, the memory
    /// goes back to the system.
    void trimMemorySoon();
    /// Reused by every response this loop serializes.
    std::string& scratch() { return mScratch; }

private:
    class Trim : public DeadlineQueue::Entry {
        void onDeadline() override;
    };

    void runPosted();
    void endTurn();

    int mEpoll;
    int mWake;
    std::atomic<bool> mStopped{false};
    std::atomic<std::thread::id> mThread{};

    std::mutex mPostedLock;
    std::vector<Task> mPosted;
    std::vector<Task> mRunning;

    DeadlineQueue mDeadlines;
    std::vector<Task> mBeforeWrites;
    std::vector<TcpConnection*> mToFlush;
    std::vector<std::shared_ptr<TcpConnection>> mReadNext;
    std::vector<std::shared_ptr<TcpConnection>> mReading;
    std::vector<std::shared_ptr<void>> mKeep;
    std::vector<std::shared_ptr<TcpConnection>> mConnections;

    std::unique_ptr<char[]> mReceive;
    size_t mReceiveSize = 0;
    std::string mSpare;
    std::string mScratch;
    Trim mTrim;
};

} // namespace net
