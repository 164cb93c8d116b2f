/*
 * Checks the queue of waiters on a full budget. force uses up the room, await queues a waiter with
 * the bytes it needs, and give calls roomMade on those at the front that fit. Waking charges
 * nothing to the budget, but within one give the needs of those woken count against the room left.
 */
#include "net/memory/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>

namespace {

/// Counts its wake-ups and notes the thread of the last.
class Counting final : public net::MemoryBudget::Waiter {
public:
    void roomMade() override {
        ++woken;
        thread = std::this_thread::get_id();
    }
    using net::MemoryBudget::Waiter::cancel;

    // Atomic, unlike the thread id below, which may be read only after the giving thread has been
    // joined.
    std::atomic<int> woken{0};
    std::thread::id thread;
};

TEST(MemoryBudgetWaitersTest, AGiveWakesWaitersInOrderWhileTheRoomHoldsWhatEachNeeds) {
    net::MemoryBudget budget(100);
    budget.force(100);
    Counting first;
    Counting second;
    Counting third;
    ASSERT_TRUE(budget.await(first, 30));
    ASSERT_TRUE(budget.await(second, 10));
    ASSERT_TRUE(budget.await(third, 10));

    budget.give(20);
    EXPECT_EQ(first.woken + second.woken + third.woken, 0)
        << "the first needs more; those behind it wait their turn";
    // Room is now 45: the first takes 30 and the second 10, and the 5 left are too few for the
    // third.
    budget.give(25);
    EXPECT_EQ(first.woken, 1);
    EXPECT_EQ(second.woken, 1);
    EXPECT_EQ(third.woken, 0) << "the room left is spoken for by those woken";
    EXPECT_TRUE(third.isWaiting());
    budget.give(55);
    EXPECT_EQ(third.woken, 1);
    budget.give(0);
    EXPECT_EQ(first.woken + second.woken + third.woken, 3) << "each is woken once";
}

TEST(MemoryBudgetWaitersTest, NothingWaitsWhenThereIsRoomAndNothingIsWokenOnceCancelled) {
    net::MemoryBudget budget(100);
    Counting waiter;
    EXPECT_FALSE(budget.await(waiter, 100)) << "room already: nothing to wait for";
    EXPECT_FALSE(waiter.isWaiting());

    budget.force(100);
    ASSERT_TRUE(budget.await(waiter, 1));
    waiter.cancel();
    budget.give(100);
    EXPECT_EQ(waiter.woken, 0);
    {
        budget.force(100);
        // Destroyed while still queued, so the give after this scope must not reach it.
        Counting gone;
        ASSERT_TRUE(budget.await(gone, 1));
    }
    budget.give(100);
    EXPECT_EQ(budget.used(), 0u) << "a waiter that went is no longer named";
}

TEST(MemoryBudgetWaitersTest, AWaiterIsWokenOnTheThreadThatGives) {
    net::MemoryBudget budget(100);
    budget.force(100);
    Counting waiter;
    ASSERT_TRUE(budget.await(waiter, 50));
    std::thread::id giver;
    std::thread other([&] {
        giver = std::this_thread::get_id();
        budget.give(60);
    });
    // The join orders the other thread's writes to both plain ids before the reads below.
    other.join();
    EXPECT_EQ(waiter.woken, 1);
    EXPECT_EQ(waiter.thread, giver);
}

} // namespace
