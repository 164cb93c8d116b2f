#include "net/memory/memory_releaser.h"

#include "net/limits.h"

#include <gtest/gtest.h>

namespace {

// The releaser trims through the allocator once per burst that is over: a fake allocator that,
// as glibc's does, still counts trimmed pages as free while a steady load takes them again.
TEST(MemoryReleaserTest, EachBurstThatIsOverIsTrimmedOnce) {
    constexpr size_t MiB = 1024 * 1024;
    net::MemoryReleaser::Heaps heaps{1 * MiB, 4 * MiB};
    int trims = 0;
    net::MemoryReleaser::BurstWatch watch;
    const auto look = [&] {
        net::MemoryReleaser::trimAfterBurst(
            watch, [&] { return heaps; }, [&] { ++trims; });
    };
    look();
    heaps = {1 * MiB, 200 * MiB}; // a burst of clients holds memory
    look();
    EXPECT_EQ(trims, 0);
    heaps = {197 * MiB, 4 * MiB}; // and is gone
    look();
    EXPECT_EQ(trims, 1);
    for (int i = 0; i < 20; ++i) { // a steady load on the trimmed pages
        heaps.inUse = (i % 2 == 0 ? 6 : 3) * MiB;
        look();
    }
    EXPECT_EQ(trims, 1) << "a steady load is never trimmed over and over";
    heaps = {100 * MiB, 100 * MiB}; // the next burst
    look();
    heaps = {197 * MiB, 4 * MiB};
    look();
    EXPECT_EQ(trims, 2);
}

// Trimmed pages still count as free, and a steady load faults them in again at once: only a
// new rise of what is free, or a fall of what is in use, with use no longer growing, is a burst
// that is over.
TEST(MemoryReleaserTest, ATrimAnswersEachBurstOnceAndNeverASteadyLoad) {
    constexpr size_t MiB = 1024 * 1024;
    struct Look {
        size_t free;
        size_t inUse;
        bool over;
    };
    const Look looks[] = {
        {1 * MiB, 10 * MiB, false},   // steady
        {2 * MiB, 10 * MiB, false},   // a little freed
        {1 * MiB, 300 * MiB, false},  // a burst holds
        {12 * MiB, 290 * MiB, true},  // partly gone
        {12 * MiB, 290 * MiB, false}, // trimmed already
        {4 * MiB, 300 * MiB, false},  // taken again
        {40 * MiB, 320 * MiB, false}, // freed while use grows
        {200 * MiB, 20 * MiB, true},  // gone
        {200 * MiB, 20 * MiB, false}, // steady load on trimmed pages
        {198 * MiB, 22 * MiB, false},
        {201 * MiB, 19 * MiB, false},
        {150 * MiB, 200 * MiB, false}, // the next burst holds
        {160 * MiB, 100 * MiB, true},  // partly gone, trimmed while the rest goes
        {220 * MiB, 1 * MiB, true},    // what went during that trim
        {220 * MiB, 1 * MiB, false},
        {1 * MiB, 170 * MiB, false}, // the next burst holds
        {120 * MiB, 44 * MiB, true}, // mostly gone, trimmed while the rest goes
        // The rest, while the allocator shrank its heaps: less is free than at the trim, but
        // far less is in use.
        {99 * MiB, 1 * MiB, true},
        {99 * MiB, 1 * MiB, false},
    };
    net::MemoryReleaser::BurstWatch watch;
    for (const Look& look : looks) {
        const bool over = watch.over(look.free, look.inUse);
        EXPECT_EQ(over, look.over)
            << look.free / MiB << " MiB free, " << look.inUse / MiB << " in use";
        if (over) {
            watch.trimmed();
        }
    }
}

// A burst that took trimmed pages and gave them back between two looks leaves what is free and in
// use as they were: only what is resident shows it, while much is free.
TEST(MemoryReleaserTest, ABurstBetweenTwoLooksShowsInWhatIsResident) {
    constexpr size_t MiB = 1024 * 1024;
    struct Look {
        size_t free;
        size_t inUse;
        size_t resident;
        bool over;
    };
    const Look looks[] = {
        {60 * MiB, 1 * MiB, 70 * MiB, false}, // use grew since the first look
        {60 * MiB, 1 * MiB, 70 * MiB, true},  // much free
        {60 * MiB, 1 * MiB, 10 * MiB, false}, // trimmed
        {60 * MiB, 1 * MiB, 52 * MiB, true},  // dirtied and freed between looks
        {60 * MiB, 1 * MiB, 10 * MiB, false},
        {60 * MiB, 1 * MiB, 14 * MiB, false}, // a steady load's few pages
        {4 * MiB, 1 * MiB, 40 * MiB, false},  // little free: nothing to give back
    };
    net::MemoryReleaser::BurstWatch watch;
    for (const Look& look : looks) {
        const bool over = watch.over(look.free, look.inUse, look.resident);
        EXPECT_EQ(over, look.over) << look.free / MiB << " MiB free, " << look.inUse / MiB
                                   << " in use, " << look.resident / MiB << " resident";
        if (over) {
            watch.trimmed();
        }
    }
}

} // namespace
