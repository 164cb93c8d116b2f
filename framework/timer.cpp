/*
 * Flags a timer as cancelled, then unqueues it on its loop's thread.
 */
#include "framework/timer.h"

#include "net/loop/event_loop.h"

void Timer::cancel() const {
    if (!mState) {
        return;
    }
    mState->cancelled.store(true, std::memory_order_release);
    // Captures its own reference, so the state outlives this Timer if posted.
    const auto remove = [state = mState] {
        if (net::EventLoop* loop = state->loop->here()) {
            loop->timers().cancel(state->id);
        }
    };
    if (mState->loop->onLoopThread()) {
        remove();
    } else {
        mState->loop->post(remove);
    }
}
