/*
 * Drives a timer queue with made-up times, so no test sleeps: jobs are added at offsets from one
 * start, and expire() is told what time to take as now. Each job appends its name to a shared
 * list, which shows what ran and in what order.
 */
#include "net/loop/timer_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using net::TimerQueue;
using Clock = TimerQueue::Clock;

class TimerQueueTest : public ::testing::Test {
protected:
    TimerQueue::Id add(Clock::duration in, Clock::duration interval, const std::string& name) {
        const TimerQueue::Id id = TimerQueue::newId();
        // Copies name into the job, which runs after this call has returned.
        mQueue.add(id, mStart + in, interval, [this, name] { ran.push_back(name); });
        return id;
    }

    Clock::time_point mStart = Clock::now();
    TimerQueue mQueue;
    std::vector<std::string> ran;
};

TEST_F(TimerQueueTest, JobsRunWhenDueEarliestFirst) {
    add(30ms, {}, "c");
    add(10ms, {}, "a");
    add(20ms, {}, "b");
    EXPECT_EQ(mQueue.next(), mStart + 10ms);
    mQueue.expire(mStart + 5ms);
    EXPECT_TRUE(ran.empty());
    // A job due exactly at the given time runs too, here b.
    mQueue.expire(mStart + 20ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
    mQueue.expire(mStart + 1h);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(mQueue.size(), 0u);
    EXPECT_EQ(mQueue.next(), Clock::time_point::max());
}

TEST_F(TimerQueueTest, ARepeatingJobKeepsItsBeatAndSkipsWhatItMissed) {
    add(10ms, 10ms, "tick");
    mQueue.expire(mStart + 12ms);
    EXPECT_EQ(mQueue.next(), mStart + 20ms) << "an interval on from when it was due";
    // The run due at 20ms happens once, late; the next is counted from this pass, 75 + 10 = 85ms.
    mQueue.expire(mStart + 75ms);
    EXPECT_EQ(ran.size(), 2u) << "runs missed are not made up";
    EXPECT_EQ(mQueue.next(), mStart + 85ms);
}

TEST_F(TimerQueueTest, ACancelledJobNeverRunsNotEvenFromWithinAnother) {
    const TimerQueue::Id later = add(20ms, {}, "later");
    const TimerQueue::Id self = TimerQueue::newId();
    mQueue.add(self, mStart + 10ms, 5ms, [&] {
        ran.push_back("self");
        mQueue.cancel(later);
        mQueue.cancel(self);
    });
    // Both jobs are overdue here, so the cancellations must take effect within the pass.
    mQueue.expire(mStart + 1h);
    EXPECT_EQ(ran, std::vector<std::string>{"self"});
    EXPECT_EQ(mQueue.size(), 0u);
    // Cancelling an id the queue no longer holds must do no harm.
    mQueue.cancel(later);
}

TEST_F(TimerQueueTest, AJobThatAddsOneDueAtOnceLeavesItForTheNextPass) {
    const TimerQueue::Id id = TimerQueue::newId();
    mQueue.add(id, mStart, {}, [&] {
        ran.push_back("first");
        add(0ms, {}, "added");
    });
    mQueue.expire(mStart);
    EXPECT_EQ(ran, std::vector<std::string>{"first"});
    // Same time as before: only a new pass was needed.
    mQueue.expire(mStart);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "added"}));
}

} // namespace
