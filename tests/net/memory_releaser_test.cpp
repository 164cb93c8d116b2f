#include "net/memory/memory_releaser.h"

#include "net/limits.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

double rssMiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024;
        }
    }
    return 0;
}

// Pieces below the mapping threshold, freed with others still in use between them, stay in the
// heap for good unless it is trimmed: the releaser does once the burst is over.
TEST(MemoryReleaserTest, TheHeapsFreePagesGoBackToTheSystemOnceABurstIsOver) {
    if (::mallinfo2().arena == 0) {
        GTEST_SKIP() << "not the system's allocator";
    }
    net::MemoryReleaser::instance();
    constexpr size_t kPieces = 1600;
    constexpr size_t kPiece = 60 * 1000;
    std::vector<void*> pieces;
    std::vector<void*> between;
    for (size_t i = 0; i < kPieces; ++i) {
        pieces.push_back(std::malloc(kPiece));
        std::memset(pieces.back(), 1, kPiece);
        between.push_back(std::malloc(64));
    }
    const double held = rssMiB();
    for (void* piece : pieces) {
        std::free(piece);
    }
    double now = rssMiB();
    // The releaser looks every 250 ms; a loaded machine may run it late.
    for (auto waited = 0ms; waited < 20s && held - now < 64; waited += 50ms) {
        std::this_thread::sleep_for(50ms);
        now = rssMiB();
    }
    EXPECT_GE(held - now, 64) << "RSS " << held << " -> " << now << " MiB";
    for (void* piece : between) {
        std::free(piece);
    }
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

} // namespace
