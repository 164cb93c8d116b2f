// Timers on a worker's loop, made and cancelled from the worker and from other threads.

#include "framework/http_server.h"
#include "framework/worker.h"
#include "support/server_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TimerTest : public test::ServerFixture {
protected:
    // Looks the worker up through mServer on each call, so a test must not call it after resetting
    // the server.
    Worker& worker() { return mServer->worker(1); }
};

TEST_F(TimerTest, AJobRunsOnceOnItsWorkerAfterItsDelay) {
    std::promise<std::pair<Worker*, Clock::duration>> ran;
    std::atomic<int> runs{0};
    const auto start = Clock::now();
    worker().run_after(50ms, [&] {
        // Every run counts, but only the first fulfils the promise: a second set_value would throw
        // on the worker's thread instead of failing the check on runs.
        if (++runs == 1) {
            ran.set_value({Worker::current(), Clock::now() - start});
        }
    });
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    const auto [where, after] = future.get();
    EXPECT_EQ(where, &worker()) << "on the worker's own thread";
    EXPECT_GE(after, 50ms) << "not before its delay";
    // Leaves time for a wrong second run to show in the count.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runs, 1);
}

TEST_F(TimerTest, ARepeatingJobRunsUntilItCancelsItself) {
    std::promise<void> third;
    std::atomic<int> runs{0};
    Timer timer;
    std::promise<void> made;
    // Made and cancelled on the worker, as a handler would.
    worker().loop()->post([&] {
        // The assignment and the job share the loop's thread, so the job finds `timer` already set
        // when it cancels it.
        timer = Worker::current()->run_every(5ms, [&] {
            if (++runs == 3) {
                timer.cancel();
                third.set_value();
            }
        });
        made.set_value();
    });
    made.get_future().wait();
    ASSERT_EQ(third.get_future().wait_for(30s), std::future_status::ready);
    // Ten periods of 5ms, enough for a fourth run to show if the cancel had not held.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs, 3) << "never again once cancelled on its thread";
}

TEST_F(TimerTest, ATimerCancelledFromAnotherThreadNeverRuns) {
    std::atomic<int> runs{0};
    std::vector<Timer> timers;
    for (int i = 0; i < 100; ++i) {
        timers.push_back(worker().run_after(100ms, [&] { ++runs; }));
    }
    // These cancels come from the test's thread and have to land before the 100ms delay of the
    // earliest timer is over.
    for (const Timer& timer : timers) {
        timer.cancel();
    }
    // One more, not cancelled, that runs after all of them were due: by then none may have run.
    std::promise<int> seen;
    // Made last and with the longer delay, it is due at least 50ms after the last cancelled timer
    // would have been.
    worker().run_after(150ms, [&] { seen.set_value(runs.load()); });
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), 0);
}

TEST_F(TimerTest, ATimerKeptPastTheServerIsSafeToCancel) {
    // The one-hour period leaves the job pending when the server goes, so the cancel acts on a
    // handle that outlived its server.
    const Timer timer = worker().run_every(1h, [] {});
    mServer.reset();
    timer.cancel();
}

} // namespace
