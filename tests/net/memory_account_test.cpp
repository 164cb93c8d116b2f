/*
 * Checks how accounts draw on a shared budget, comparing an account's held bytes with the budget's
 * used count after each step. Bytes up to an account's floor cost the budget nothing; those above
 * it are paid for with credit. A refused tryGrow changes nothing, while grow succeeds even past
 * the limit and leaves the account pressed.
 */
#include "net/memory/memory_account.h"

#include "net/limits.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

constexpr size_t kBlock = net::kMemoryCreditBlock;

TEST(MemoryAccountTest, WithinItsFloorAnAccountNeverTouchesTheBudget) {
    // A zero limit makes any draw on the budget show up as a refusal or a non-zero used count.
    net::MemoryBudget full(0);
    net::MemoryAccount account(full, 1000);
    EXPECT_TRUE(account.tryGrow(600));
    account.grow(400);
    EXPECT_EQ(account.held(), 1000u);
    EXPECT_EQ(full.used(), 0u);
    EXPECT_FALSE(account.pressed());

    EXPECT_FALSE(account.tryGrow(1)) << "a byte above the floor needs the budget";
    EXPECT_EQ(account.held(), 1000u) << "a refusal holds nothing more";
    EXPECT_FALSE(account.hasRoom());
}

TEST(MemoryAccountTest, AboveItsFloorCreditIsTakenInBlocksAndGivenBackAtTheFloor) {
    net::MemoryBudget budget(64 * kBlock);
    net::MemoryAccount account(budget, 1000);
    // One byte above the floor of 1000 already takes a whole block.
    ASSERT_TRUE(account.tryGrow(1001));
    EXPECT_EQ(budget.used(), kBlock);
    ASSERT_TRUE(account.tryGrow(kBlock - 1));
    EXPECT_EQ(budget.used(), kBlock) << "within the block taken";
    ASSERT_TRUE(account.tryGrow(1));
    EXPECT_EQ(budget.used(), 2 * kBlock);

    // This leaves 1001 bytes held: one byte above the floor plus one block of slack gives kBlock +
    // 1.
    account.shrink(kBlock);
    EXPECT_EQ(budget.used(), kBlock + 1) << "a block of slack is kept while above the floor";
    account.shrink(account.held() - 1000);
    EXPECT_EQ(budget.used(), 0u) << "at the floor nothing is kept";
}

TEST(MemoryAccountTest, PastTheBudgetGrowthIsRefusedOutputIsTakenAndHoldersAboveTheFloorGiveWay) {
    net::MemoryBudget budget(2 * kBlock + 10);
    net::MemoryAccount first(budget, 0);
    // Three whole blocks would exceed the limit, so the first account gets exactly 2 * kBlock + 10
    // and uses up the budget.
    net::MemoryAccount second(budget, 100);
    // A whole block when there is room for one, else only what is needed.
    ASSERT_TRUE(first.tryGrow(2 * kBlock + 10));
    EXPECT_EQ(budget.used(), 2 * kBlock + 10);

    EXPECT_TRUE(second.tryGrow(100)) << "the floor is always there";
    EXPECT_FALSE(second.pressed());
    EXPECT_FALSE(second.tryGrow(1));
    EXPECT_FALSE(second.hasRoom());
    // All 50 bytes lie above the floor of 100, so the budget goes 50 over its limit and both
    // accounts become pressed.
    second.grow(50);
    EXPECT_EQ(second.held(), 150u);
    EXPECT_EQ(budget.used(), 2 * kBlock + 60) << "output is never refused";
    EXPECT_TRUE(second.pressed());
    EXPECT_TRUE(first.pressed());

    // Only the second account's 50 bytes stay charged, so its pressure ends without any change of
    // its own.
    first.shrink(first.held());
    EXPECT_EQ(budget.used(), 50u);
    EXPECT_FALSE(second.pressed());
    EXPECT_TRUE(second.hasRoom());
    second.shrink(second.held());
    EXPECT_EQ(budget.used(), 0u);
}

// A worker's waiting trace: no floor, a block kept while idle so that a steady trace touches no
// shared counter, and queued lines handed over with their credit to the output, which gives it
// back itself.
TEST(MemoryAccountTest, AnAccountWithoutFloorKeepsItsBlockAndHandsQueuedBytesOver) {
    net::MemoryBudget budget(8 * kBlock);
    {
        net::MemoryAccount trace(budget, 0, kBlock, kBlock);
        ASSERT_TRUE(trace.tryGrow(100));
        EXPECT_EQ(budget.used(), kBlock);
        trace.shrink(100);
        EXPECT_EQ(budget.used(), kBlock) << "its block is kept at the floor";
        ASSERT_TRUE(trace.tryGrow(3 * kBlock));
        EXPECT_EQ(budget.used(), 3 * kBlock);
        // handOver empties the account but leaves the budget's count alone; whoever takes the
        // bytes must give the same amount back, or it stays charged after the account is gone.
        trace.handOver(3 * kBlock);
        EXPECT_EQ(trace.held(), 0u);
        EXPECT_EQ(trace.credit(), 0u) << "what the queued lines hold left with them";
        EXPECT_EQ(budget.used(), 3 * kBlock);
        budget.give(3 * kBlock); // the output, once they are out
        ASSERT_TRUE(trace.tryGrow(10));
        EXPECT_EQ(budget.used(), kBlock);
    }
    EXPECT_EQ(budget.used(), 0u) << "an account gives all its credit back at its end";
}

} // namespace
