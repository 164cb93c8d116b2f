#include "net/loop/deadline_queue.h"

#include <gtest/gtest.h>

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

/// A queue on a clock that only the test moves.
struct ManualClock {
    Clock::time_point time{};
    net::DeadlineQueue queue{[this] { return time; }};

    void advance(Clock::duration by) {
        time += by;
        queue.expire();
    }
};

TEST(DeadlineQueueTest, FiresInDeadlineOrderAcrossTimeouts) {
    ManualClock clock;
    std::string log;
    Probe slow("s", log), fast("f", log), middle("m", log);
    clock.queue.schedule(slow, 400ms);
    clock.queue.schedule(fast, 50ms);
    clock.queue.schedule(middle, 200ms);
    EXPECT_EQ(clock.queue.next(), clock.time + 50ms);

    clock.advance(49ms);
    EXPECT_EQ(log, "");
    clock.advance(1ms);
    EXPECT_EQ(log, "f");
    EXPECT_EQ(clock.queue.next(), clock.time + 150ms);
    clock.advance(150ms);
    EXPECT_EQ(log, "fm");
    clock.advance(1s);
    EXPECT_EQ(log, "fms");
    EXPECT_FALSE(slow.isScheduled());
    EXPECT_EQ(clock.queue.next(), Clock::time_point::max());
}

TEST(DeadlineQueueTest, RescheduleMovesTheDeadlineAndCancelStopsIt) {
    ManualClock clock;
    std::string log;
    Probe moved("a", log), cancelled("b", log), kept("c", log);
    clock.queue.schedule(moved, 100ms);
    clock.queue.schedule(cancelled, 100ms);
    clock.queue.schedule(kept, 100ms);
    clock.queue.cancel(cancelled);
    // Moving a deadline later puts it behind entries of the same timeout set meanwhile.
    clock.advance(50ms);
    clock.queue.schedule(moved, 100ms);

    clock.advance(50ms);
    EXPECT_EQ(log, "c");
    clock.advance(50ms);
    EXPECT_EQ(log, "ca");
    EXPECT_EQ(cancelled.fired, 0);
}

TEST(DeadlineQueueTest, AnExpiredEntryMayScheduleItselfAgain) {
    ManualClock clock;
    std::string log;
    Probe repeating("r", log);
    repeating.then = [&] {
        if (repeating.fired < 3) {
            clock.queue.schedule(repeating, 20ms);
        }
    };
    clock.queue.schedule(repeating, 20ms);
    for (int i = 0; i < 10; ++i) {
        clock.advance(20ms);
    }
    EXPECT_EQ(repeating.fired, 3);
}

TEST(DeadlineQueueTest, EntriesOutliveTheirQueueUnscheduled) {
    std::string log;
    auto probe = std::make_unique<Probe>("x", log);
    {
        ManualClock clock;
        clock.queue.schedule(*probe, 1h);
        EXPECT_TRUE(probe->isScheduled());
    }
    EXPECT_FALSE(probe->isScheduled());
    EXPECT_EQ(probe->fired, 0);
}

} // namespace
