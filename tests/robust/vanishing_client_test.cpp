// Clients that vanish at the worst moments leave no descriptor behind on the server.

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

/// Sockets this process holds (both ends of every loopback connection) and files it holds open
/// under a web root: what connections and their downloads leave behind.
size_t openSockets() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        count += target.rfind("socket:", 0) == 0 || target.find("orvane-www-") != std::string::npos;
    }
    return count;
}

/// Waits until the process holds no more sockets than `limit`; returns what it holds then.
size_t settleTo(size_t limit) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    size_t now = openSockets();
    while (now > limit && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        now = openSockets();
    }
    return now;
}

class VanishingClients : public test::ServerFixture {
protected:
    void writeFiles() override { writeFile("/big.bin", std::string(kBigFile, 'b')); }
};

TEST_F(VanishingClients, LeaveNoSocketBehind) {
    const size_t before = openSockets();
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
    EXPECT_LE(settleTo(before), before);

    test::LoopbackClient after(port());
    after.send("GET /big.bin HTTP/1.1\r\n\r\n");
    EXPECT_EQ(after.receiveUntilClose(5000ms).size(), kBigFile + 63);
}

TEST_F(VanishingClients, NeverReadingThenClosingReleasesTheConnection) {
    const size_t before = openSockets();
    {
        test::LoopbackClient client(port());
        std::string requests;
        for (int i = 0; i < 8; ++i) {
            requests += "GET /big.bin HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n";
        }
        client.send(requests);
        // Long enough for the server to fill the socket and stop reading.
        std::this_thread::sleep_for(200ms);
        // Both ends, and the file being sent: the requests behind it wait, costing nothing.
        EXPECT_EQ(openSockets(), before + 3);
    }
    EXPECT_LE(settleTo(before), before);
}

} // namespace
