// A client that drains its socket slowly, or not at all, holds little of the kernel's memory on
// the server's side: what waits in the server's socket is what the client's window took and the
// unsent low-water mark, not a send buffer the kernel grows to megabytes. The kernel's TCP memory
// is the machine's, so thousands of such clients would otherwise press every socket on it.

#include "net/limits.h"
#include "support/server_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

constexpr size_t kFileSize = 32 * 1024 * 1024;
/// The most one segment of loopback's offloads carries.
constexpr size_t kLargestSegment = 64 * 1024;

/// What the kernel holds unacknowledged or unsent in the socket whose local port is `local` and
/// whose peer's is `peer` (its tx_queue in /proc/net/tcp); nullopt when there is none.
std::optional<size_t> kernelQueued(int local, int peer) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, peerAddress, state, queues;
        fields >> slot >> localAddress >> peerAddress >> state >> queues;
        const auto port = [](const std::string& address) {
            return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
        };
        if (port(localAddress) == local && port(peerAddress) == peer) {
            return std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
        }
    }
    return std::nullopt;
}

/// A client socket with a receive buffer of `window` bytes, set before it connects so that its
/// window is small from the first segment.
int connectWithWindow(int port, int window) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

/// Reads what has come, waiting for it up to the patience; bytes read.
size_t readSome(int fd, size_t most) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(test::kPatience.count())) != 1) {
        return 0;
    }
    std::string into(most, '\0');
    const ssize_t got = ::recv(fd, into.data(), most, 0);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

class UndrainedSockets : public test::ServerFixture {
protected:
    void writeFiles() override { writeFile("/big.bin", std::string(kFileSize, 'b')); }
};

struct Reader {
    const char* name;
    int window;      ///< the client's receive buffer, as it asks for it
    size_t readEach; ///< what it reads at a time
};

TEST_F(UndrainedSockets, HoldLittleOfTheKernelsMemory) {
    for (const Reader reader :
         {Reader{"4 KiB window", 4096, 4096}, Reader{"64 KiB window", 64 * 1024, 16 * 1024}}) {
        SCOPED_TRACE(reader.name);
        const int fd = connectWithWindow(port(), reader.window);
        ASSERT_GE(fd, 0);
        const std::string request = "GET /big.bin HTTP/1.1\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        // Each read opens the window and acknowledges what came: the server pushes more, and
        // the kernel would grow the send buffer of a socket that keeps filling.
        size_t most = 0;
        bool found = false;
        for (int round = 0; round < 256; ++round) {
            ASSERT_GT(readSome(fd, reader.readEach), 0U);
            if (const auto queued = kernelQueued(port(), localPort(fd))) {
                found = true;
                most = std::max(most, *queued);
            }
        }
        int buffer = 0;
        socklen_t length = sizeof buffer;
        ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, &length);
        ::close(fd);
        ASSERT_TRUE(found);
        // In flight: within the client's buffer. Unsent: the low-water mark, and at most one
        // segment beyond it.
        EXPECT_LE(most, static_cast<size_t>(buffer) + net::kUnsentLowWater + kLargestSegment);
    }
}

} // namespace
