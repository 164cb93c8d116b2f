// The storage of large unfinished heads goes back to the system once their clients are gone,
// instead of staying in the workers' heaps.

#include "net/limits.h"
#include "net/memory/memory_releaser.h"
#include "support/loopback_client.h"
#include "support/server_fixture.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr size_t kClients = 200;
constexpr size_t kHeadBytes = 70 * 1000;

/// What the allocator holds in mappings of their own.
size_t mappedBytes() { return mallinfo2().hblkhd; }

/// Waits until `done` holds, for `limit` at most; whether it held.
template <typename Done>
bool waitFor(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class HeadMemory : public test::ServerFixture {
protected:
    void SetUp() override {
        // As the entry point does.
        net::MemoryReleaser::fixMappingThreshold();
        test::ServerFixture::SetUp();
    }
};

TEST_F(HeadMemory, LargeUnfinishedHeadsAreUnmappedOnceTheirClientsLeave) {
    // Where the allocator does not report its mappings (a sanitizer's), the burst still runs, for
    // what the sanitizer sees of it.
    const size_t before = mappedBytes();
    const auto probe = std::make_unique<char[]>(2 * net::kMappedAllocation);
    const bool reports = mappedBytes() >= before + 2 * net::kMappedAllocation;

    std::string fields = "GET / HTTP/1.1\r\n";
    while (fields.size() < kHeadBytes) {
        fields += "X-Field-" + std::to_string(fields.size()) + ": " + std::string(48, 'v') + "\r\n";
    }
    fields.resize(kHeadBytes);
    const std::string heads[] = {fields, "GET /" + std::string(kHeadBytes - 5, 't')};

    const size_t start = mappedBytes();
    std::vector<std::unique_ptr<test::LoopbackClient>> clients;
    for (size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<test::LoopbackClient>(port()));
        ASSERT_TRUE(clients.back()->send(heads[i % 2]));
    }
    if (reports) {
        // Each head's storage is a mapping of its own, not a piece of a heap that never shrinks.
        EXPECT_TRUE(
            waitFor([&] { return mappedBytes() >= start + kClients * net::kMappedAllocation; },
                    test::kPatience))
            << (mappedBytes() - start) / 1024 << " KiB mapped";
    } else {
        std::this_thread::sleep_for(300ms);
    }

    clients.clear();
    if (!reports) {
        GTEST_SKIP() << "the allocator does not report its mappings";
    }
    EXPECT_TRUE(
        waitFor([&] { return mappedBytes() <= start + net::kMappedAllocation; }, test::kPatience))
        << (mappedBytes() - start) / 1024 << " KiB still mapped";
}

} // namespace
