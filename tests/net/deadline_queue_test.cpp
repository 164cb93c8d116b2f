/*
 * Checks a deadline queue against a clock that stands still until a test moves it, so times are
 * exact and nothing sleeps. Each entry appends its name to a string shared by the entries of a
 * test, and comparing that string shows both who fired and in what order. Moving the clock also
 * expires the queue, so the string can be read straight after a move. The string is declared
 * before the entries, which refer to it until they are destroyed.
 */
#include "net/loop/deadline_queue.h"

#include "support/manual_clock.h"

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

/// A queue on a clock that only the test moves; each move expires what is due.
struct TimedQueue {
    test::ManualClock clock;
    // Built from `clock`, so the clock has to be declared first: members are initialised in
    // declaration order and destroyed in reverse.
    net::DeadlineQueue queue{clock.source()};

    Clock::time_point time() const { return clock.time(); }
    void advance(Clock::duration by) {
        clock.advance(by);
        queue.expire();
    }
};

TEST(DeadlineQueueTest, FiresInDeadlineOrderAcrossTimeouts) {
    TimedQueue timed;
    std::string log;
    Probe slow("s", log), fast("f", log), middle("m", log);
    timed.queue.schedule(slow, 400ms);
    timed.queue.schedule(fast, 50ms);
    timed.queue.schedule(middle, 200ms);
    EXPECT_EQ(timed.queue.next(), timed.time() + 50ms);

    timed.advance(49ms);
    EXPECT_EQ(log, "");
    timed.advance(1ms);
    EXPECT_EQ(log, "f");
    EXPECT_EQ(timed.queue.next(), timed.time() + 150ms);
    timed.advance(150ms);
    EXPECT_EQ(log, "fm");
    timed.advance(1s);
    EXPECT_EQ(log, "fms");
    EXPECT_FALSE(slow.isScheduled());
    EXPECT_EQ(timed.queue.next(), Clock::time_point::max());
}

TEST(DeadlineQueueTest, RescheduleMovesTheDeadlineAndCancelStopsIt) {
    TimedQueue timed;
    std::string log;
    Probe moved("a", log), cancelled("b", log), kept("c", log);
    timed.queue.schedule(moved, 100ms);
    timed.queue.schedule(cancelled, 100ms);
    timed.queue.schedule(kept, 100ms);
    timed.queue.cancel(cancelled);
    // Moving a deadline later puts it behind entries of the same timeout set meanwhile.
    timed.advance(50ms);
    // Set at 50ms, the new deadline is 150ms, while `kept` stays at 100ms; so the next move fires
    // "c" alone.
    timed.queue.schedule(moved, 100ms);

    timed.advance(50ms);
    EXPECT_EQ(log, "c");
    timed.advance(50ms);
    EXPECT_EQ(log, "ca");
    EXPECT_EQ(cancelled.fired, 0);
}

TEST(DeadlineQueueTest, AnExpiredEntryMayScheduleItselfAgain) {
    TimedQueue timed;
    std::string log;
    Probe repeating("r", log);
    repeating.then = [&] {
        // `fired` is raised before `then` runs, so the calls see 1, 2 and 3, and the third sets
        // nothing: the entry fires at 20, 40 and 60ms, and the other seven moves find nothing due.
        if (repeating.fired < 3) {
            timed.queue.schedule(repeating, 20ms);
        }
    };
    timed.queue.schedule(repeating, 20ms);
    for (int i = 0; i < 10; ++i) {
        timed.advance(20ms);
    }
    EXPECT_EQ(repeating.fired, 3);
}

TEST(DeadlineQueueTest, EntriesOutliveTheirQueueUnscheduled) {
    std::string log;
    auto probe = std::make_unique<Probe>("x", log);
    {
        TimedQueue timed;
        timed.queue.schedule(*probe, 1h);
        EXPECT_TRUE(probe->isScheduled());
    }
    EXPECT_FALSE(probe->isScheduled());
    EXPECT_EQ(probe->fired, 0);
}

} // namespace
