/*
 * Guards a raw loop pointer so that tasks can be posted from any thread. post() checks and uses
 * the pointer under the same lock that stopped() and detach() take, so the loop cannot be detached
 * halfway through a post.
 */
#include "net/loop/loop_handle.h"

#include "net/loop/event_loop.h"

namespace net {

bool LoopHandle::post(Task task) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mLoop == nullptr || mState.load(std::memory_order_acquire) == State::Stopped) {
        return false;
    }
    mLoop->post(std::move(task));
    return true;
}

bool LoopHandle::onLoopThread() const {
    switch (mState.load(std::memory_order_acquire)) {
    case State::NotYetRun:
        return true;
    case State::Running:
        // running() stores the thread before its release store of Running, so this relaxed load
        // sees it.
        return mThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
    case State::Stopped:
        break;
    }
    return false;
}

void LoopHandle::running() {
    mThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    mState.store(State::Running, std::memory_order_release);
}

void LoopHandle::stopped() {
    std::lock_guard<std::mutex> lock(mLock);
    mState.store(State::Stopped, std::memory_order_release);
}

void LoopHandle::detach() {
    std::lock_guard<std::mutex> lock(mLock);
    mState.store(State::Stopped, std::memory_order_release);
    mLoop = nullptr;
}

} // namespace net
