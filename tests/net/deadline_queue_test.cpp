#include "net/deadline_queue.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = net::DeadlineQueue::Clock;

/// Records when its deadline fired; can schedule itself again from the callback.
class Probe : public net::DeadlineQueue::Entry {
public:
    Probe(std::string name, std::string& log) : mName(std::move(name)), mLog(log) {}
    ~Probe() = default;

    std::function<void()> then;
    int fired = 0;

private:
    void onDeadline() override {
        ++fired;
        mLog += mName;
        if (then) {
            then();
        }
    }

    std::string mName;
    std::string& mLog;
};

TEST(DeadlineQueueTest, FiresInDeadlineOrderAcrossTimeouts) {
    asio::io_context loop;
    auto& queue = asio::use_service<net::DeadlineQueue>(loop);
    std::string log;
    Probe slow("s", log), fast("f", log), middle("m", log);
    queue.schedule(slow, 400ms);
    queue.schedule(fast, 50ms);
    queue.schedule(middle, 200ms);

    const auto start = Clock::now();
    loop.run_for(1s);
    EXPECT_EQ(log, "fms");
    EXPECT_FALSE(slow.isScheduled());
    EXPECT_GE(Clock::now() - start, 400ms);
}

TEST(DeadlineQueueTest, RescheduleMovesTheDeadlineAndCancelStopsIt) {
    asio::io_context loop;
    auto& queue = asio::use_service<net::DeadlineQueue>(loop);
    std::string log;
    Probe moved("a", log), cancelled("b", log), kept("c", log);
    queue.schedule(moved, 100ms);
    queue.schedule(cancelled, 100ms);
    queue.schedule(kept, 100ms);
    queue.cancel(cancelled);
    // Moving a deadline later puts it behind entries of the same timeout set meanwhile.
    asio::steady_timer later(loop, 50ms);
    later.async_wait([&](const asio::error_code&) { queue.schedule(moved, 100ms); });

    loop.run_for(500ms);
    EXPECT_EQ(log, "ca");
    EXPECT_EQ(cancelled.fired, 0);
}

TEST(DeadlineQueueTest, AnExpiredEntryMayScheduleItselfAgain) {
    asio::io_context loop;
    auto& queue = asio::use_service<net::DeadlineQueue>(loop);
    std::string log;
    Probe repeating("r", log);
    repeating.then = [&] {
        if (repeating.fired < 3) {
            queue.schedule(repeating, 20ms);
        }
    };
    queue.schedule(repeating, 20ms);
    loop.run_for(1s);
    EXPECT_EQ(repeating.fired, 3);
}

TEST(DeadlineQueueTest, EntriesOutliveTheirLoopUnscheduled) {
    std::string log;
    auto probe = std::make_unique<Probe>("x", log);
    {
        asio::io_context loop;
        asio::use_service<net::DeadlineQueue>(loop).schedule(*probe, 1h);
        EXPECT_TRUE(probe->isScheduled());
    }
    // The loop's shutdown unlinked it: nothing is left pointing into freed memory.
    EXPECT_FALSE(probe->isScheduled());
    EXPECT_EQ(probe->fired, 0);
}

} // namespace
