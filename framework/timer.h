#pragma once

#include "net/loop/loop_handle.h"
#include "net/loop/timer_queue.h"

#include <atomic>
#include <memory>

/// A job on a worker's loop after a delay, or every interval: what Worker::run_after and
/// Worker::run_every give. Copies share the one timer.
class Timer {
public:
    /// A timer that runs nothing.
    Timer() = default;

    /// Stops it, from any thread: on its worker's thread the job never runs again once this
    /// returns; elsewhere a run that has begun ends first. Its job is freed on the worker. Nothing
    /// for a timer that stopped already.
    void cancel() const;

private:
    friend class Worker;
    struct State {
        State(std::shared_ptr<net::LoopHandle> on, net::TimerQueue::Id timer)
            : loop(std::move(on)), id(timer) {}
        std::shared_ptr<net::LoopHandle> loop;
        net::TimerQueue::Id id;
        std::atomic<bool> cancelled{false};
    };

    explicit Timer(std::shared_ptr<State> state) : mState(std::move(state)) {}

    std::shared_ptr<State> mState;
};
