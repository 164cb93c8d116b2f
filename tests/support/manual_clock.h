#pragma once

// A steady clock that only the test moves, for the loops and queues that read time through a
// function.

#include <chrono>
#include <functional>

namespace test {

class ManualClock {
public:
    using Clock = std::chrono::steady_clock;

    explicit ManualClock(Clock::time_point start = {}) : mTime(start) {}

    /// The time as a look sees it: each look first moves it by `tick` (zero unless set), so code
    /// that looks often sees time pass.
    Clock::time_point now() { return mTime += tick; }
    /// What a loop or a queue is made with, to read this clock.
    std::function<Clock::time_point()> source() {
        return [this] { return now(); };
    }
    /// The time, without a look.
    Clock::time_point time() const { return mTime; }
    void advance(Clock::duration by) { mTime += by; }

    Clock::duration tick{};

private:
    Clock::time_point mTime;
};

} // namespace test
