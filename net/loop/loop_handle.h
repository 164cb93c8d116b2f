#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace net {

class EventLoop;

/// Reaches one loop from any thread for as long as the loop lives, and nothing after: what a site
/// keeps (a session, a timer, a deferred answer) may outlive the server that made it. Shared by
/// the loop and whatever holds it.
class LoopHandle {
public:
    using Task = std::function<void()>;

    explicit LoopHandle(EventLoop& loop) : mLoop(&loop) {}
    LoopHandle(const LoopHandle&) = delete;
    LoopHandle& operator=(const LoopHandle&) = delete;

    /// Runs `task` on the loop's thread in its next turn. False once the loop is gone, or has
    /// stopped running: `task` is then dropped, on the calling thread or with the loop.
    bool post(Task task);
    /// True on the thread that runs the loop, and on any thread before the loop first runs (a
    /// test that turns a loop itself); false anywhere once it has stopped or gone.
    bool onLoopThread() const;
    /// The loop, where onLoopThread() holds; else nullptr.
    EventLoop* here() const { return onLoopThread() ? mLoop : nullptr; }

private:
    friend class EventLoop;
    /// The loop runs on the calling thread from now on.
    void running();
    /// The loop ran its last turn: nothing runs on it again.
    void stopped();
    /// The loop is being destroyed: nothing reaches it from now on.
    void detach();

    enum class State { NotYetRun, Running, Stopped };

    mutable std::mutex mLock;
    EventLoop* mLoop;
    std::atomic<State> mState{State::NotYetRun};
    std::atomic<std::thread::id> mThread{};
};

} // namespace net
