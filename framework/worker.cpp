/*
 * Keeps the state of one event loop's thread, with a pool of request records, and sets timers on
 * that loop. The constructor stores the object in a thread-local pointer, so it has to run on the
 * thread that will call current(). The pool has no lock and stays on that thread, while timers can
 * be asked for from others.
 */
#include "framework/worker.h"

namespace {
thread_local Worker* tCurrent = nullptr;
} // namespace

Worker::Worker(net::EventLoop& loop)
    : mLoop(loop), mStaticFiles(StaticFiles::process(), loop), mTrace(loop) {
    tCurrent = this;
}

Worker::~Worker() {
    // A worker made later on this thread may have replaced the pointer, which must then stay.
    if (tCurrent == this) {
        tCurrent = nullptr;
    }
    for (Request* request : mRequests) {
        delete request;
    }
}

Worker* Worker::current() { return tCurrent; }

Request* Worker::take_request() {
    if (mRequests.empty()) {
        return new Request();
    }
    Request* request = mRequests.back();
    mRequests.pop_back();
    return request;
}

// A record must come back only once per take: pooled twice, it would reach two callers or be
// deleted twice.
void Worker::give_back(Request* request) {
    request->reset();
    mRequests.push_back(request);
}

Timer Worker::run_after(std::chrono::steady_clock::duration delay, std::function<void()> job) {
    return schedule(delay, std::chrono::steady_clock::duration::zero(), std::move(job));
}

Timer Worker::run_every(std::chrono::steady_clock::duration interval, std::function<void()> job) {
    return schedule(interval, interval, std::move(job));
}

Timer Worker::schedule(std::chrono::steady_clock::duration delay,
                       std::chrono::steady_clock::duration interval, std::function<void()> job) {
    auto state = std::make_shared<Timer::State>(mLoop.handle(), net::TimerQueue::newId());
    // Made on the loop's thread, so the job's time is read from the loop's own clock.
    const auto add = [state, delay, interval, job = std::move(job)] {
        net::EventLoop* loop = state->loop->here();
        if (loop == nullptr || state->cancelled.load(std::memory_order_acquire)) {
            return;
        }
        // The delay counts from when this runs, so a timer asked for on another thread starts
        // after its wait in the loop's queue.
        loop->timers().add(state->id, loop->deadlines().now() + delay, interval, [state, job] {
            // Checked again on firing, since a cancel can come after the timer was added.
            if (!state->cancelled.load(std::memory_order_acquire)) {
                job();
            }
        });
    };
    if (state->loop->onLoopThread()) {
        add();
    } else {
        state->loop->post(add);
    }
    return Timer(std::move(state));
}
