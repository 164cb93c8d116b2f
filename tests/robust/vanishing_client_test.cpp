// Clients that vanish at the worst moments leave no descriptor behind on the server, and what a
// worker keeps of a file goes when the file does, or once unused for a while.

#include "framework/limits.h"
#include "support/loopback_client.h"
#include "support/server_fixture.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr size_t kBigFile = 4 * 1024 * 1024;

/// What this process holds: sockets (both ends of every loopback connection), and files open
/// under a web root (downloads, and what the workers keep for the next request).
struct Held {
    size_t sockets = 0;
    size_t files = 0;
};

Held held() {
    Held now;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        now.sockets += target.rfind("socket:", 0) == 0;
        now.files += target.find("orvane-www-") != std::string::npos;
    }
    return now;
}

/// Waits up to `limit` until `done` holds for what the process holds; returns what it holds then.
template <typename Done>
Held settle(Done done, std::chrono::steady_clock::duration limit = test::kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Held now = held();
    while (!done(now) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        now = held();
    }
    return now;
}

class VanishingClients : public test::ServerFixture {
protected:
    void writeFiles() override { writeFile("/big.bin", std::string(kBigFile, 'b')); }
};

TEST_F(VanishingClients, LeaveNoSocketBehind) {
    const Held before = held();
    for (int round = 0; round < 10; ++round) {
        {
            // Reset in the middle of a response.
            test::LoopbackClient client(port());
            client.send("GET /big.bin HTTP/1.1\r\n\r\n");
            ASSERT_FALSE(client.receive(1).empty());
            const linger abort{1, 0};
            ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        {
            // Gone before its request was complete.
            test::LoopbackClient client(port());
            client.send("GET /big.bin HTTP/1.1\r\nX-Half: ");
        }
        {
            // Whole requests, then gone without reading a byte.
            test::LoopbackClient client(port());
            client.send(std::string("GET /big.bin HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n") +
                        "GET /big.bin HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
        }
    }
    const Held left = settle([&](const Held& now) { return now.sockets <= before.sockets; });
    EXPECT_LE(left.sockets, before.sockets);
    // What the downloads held is gone with them; each worker keeps one descriptor at most.
    EXPECT_LE(left.files, static_cast<size_t>(kDefaultThreads));

    test::LoopbackClient after(port());
    const auto asked = std::chrono::steady_clock::now();
    after.send("GET /big.bin HTTP/1.1\r\n\r\n");
    EXPECT_EQ(after.receiveUntilClose().size(), kBigFile + 63);

    // None is kept for a file that is gone: given back a second before the idle limit, counted
    // from the request that used it last, would give it back anyway.
    std::filesystem::remove(mRoot / "big.bin");
    EXPECT_EQ(settle([](const Held& now) { return now.files == 0; },
                     asked + kKeptDescriptorIdle - 1s - std::chrono::steady_clock::now())
                  .files,
              0u);
}

TEST_F(VanishingClients, NeverReadingThenClosingReleasesTheConnection) {
    const Held before = held();
    {
        test::LoopbackClient client(port());
        std::string requests;
        for (int i = 0; i < 8; ++i) {
            requests += "GET /big.bin HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n";
        }
        client.send(requests);
        // Accepted and sending, then long enough for the server to fill the socket and stop
        // reading.
        settle([&](const Held& now) { return now.sockets >= before.sockets + 2 && now.files > 0; });
        std::this_thread::sleep_for(200ms);
        // Both ends, and the file being sent (the one its worker keeps): the requests behind it
        // wait, costing nothing.
        EXPECT_EQ(held().sockets, before.sockets + 2);
        EXPECT_EQ(held().files, 1u);
    }
    EXPECT_LE(settle([&](const Held& now) { return now.sockets <= before.sockets; }).sockets,
              before.sockets);
    // Kept for the next request until unused for the idle limit, then given back.
    EXPECT_EQ(held().files, 1u);
    EXPECT_EQ(settle([](const Held& now) { return now.files == 0; },
                     kKeptDescriptorIdle + test::kPatience)
                  .files,
              0u);
}

} // namespace
