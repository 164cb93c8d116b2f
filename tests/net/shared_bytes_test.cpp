#include "net/memory/shared_bytes.h"

#include "net/memory/memory_account.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace {

// A broadcast's frame is charged once, whatever number of queues hold it, until the last lets it
// go, on whichever thread that is.
TEST(SharedBytesTest, ChargedBytesAreCountedOnceUntilTheLastHolderLetsThemGo) {
    net::MemoryBudget budget(1024);
    std::string frame(100000, 'f');
    const size_t storage = net::MemoryAccount::storageOf(frame);
    net::SharedBytes::Ptr first = net::SharedBytes::charged(std::move(frame), budget);
    EXPECT_EQ(budget.used(), storage) << "forced past the limit: it is output already";
    net::SharedBytes::Ptr second = first;
    EXPECT_EQ(budget.used(), storage);
    first.reset();
    EXPECT_EQ(budget.used(), storage);
    // A reference apart holds them as any other.
    net::SharedBytes::Ptr apart = net::SharedBytes::apart(second);
    second.reset();
    EXPECT_EQ(budget.used(), storage);
    std::thread([held = std::move(apart)]() mutable { held.reset(); }).join();
    EXPECT_EQ(budget.used(), 0u);
}

TEST(SharedBytesTest, OnlyBytesMadeHereAreCountedElsewhere) {
    net::MemoryBudget budget(1 << 20);
    EXPECT_TRUE(net::SharedBytes::countedElsewhere(net::SharedBytes::charged("a", budget)));
    EXPECT_TRUE(net::SharedBytes::countedElsewhere(net::SharedBytes::countedByMaker("b")));
    const auto plain = std::make_shared<const std::string>(1000, 'c');
    EXPECT_FALSE(net::SharedBytes::countedElsewhere(plain));
    // A reference apart is counted as what it stands for.
    EXPECT_TRUE(net::SharedBytes::countedElsewhere(
        net::SharedBytes::apart(net::SharedBytes::countedByMaker("d"))));
    EXPECT_FALSE(net::SharedBytes::countedElsewhere(net::SharedBytes::apart(plain)));
    EXPECT_EQ(budget.used(), 0u);
}

} // namespace
