#include "net/memory_releaser.h"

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
    for (auto waited = 0ms; waited < 3s && held - now < 64; waited += 50ms) {
        std::this_thread::sleep_for(50ms);
        now = rssMiB();
    }
    EXPECT_GE(held - now, 64) << "RSS " << held << " -> " << now << " MiB";
    for (void* piece : between) {
        std::free(piece);
    }
}

} // namespace
