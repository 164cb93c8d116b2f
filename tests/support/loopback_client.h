#pragma once

// A blocking TCP client for end-to-end tests: connects to 127.0.0.1, writes bytes, reads with
// a deadline. Every read gives up after its timeout, so a hung server fails a test instead of
// hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

namespace test {

/// How long a test waits for what must come: far beyond what a loaded machine takes, so only an
/// answer that never comes fails the wait. What comes ends the wait at once.
inline constexpr std::chrono::milliseconds kPatience{10000};

class LoopbackClient {
public:
    using Ms = std::chrono::milliseconds;

    LoopbackClient() = default;
    explicit LoopbackClient(int port) { connect(port); }
    ~LoopbackClient() { close(); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    /// Connects to 127.0.0.1:port; false when refused.
    bool connect(int port) {
        close();
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close();
            return false;
        }
        int one = 1;
        ::setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }

    bool isConnected() const { return mFd >= 0; }
    int fd() const { return mFd; }

    /// Writes all of `bytes`; false on error.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t wrote = ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (wrote <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<size_t>(wrote));
        }
        return true;
    }

    /// Reads until `count` bytes arrived, the peer closed, or the timeout passed.
    std::string receive(size_t count, Ms timeout = kPatience) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < count && readSome(out, deadline) > 0) {
        }
        return out;
    }

    /// Reads until the peer closes its side (or the timeout passes; then `closed` is false).
    std::string receiveUntilClose(Ms timeout = kPatience, bool* closed = nullptr) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        ssize_t got = 0;
        while ((got = readSome(out, deadline)) > 0) {
        }
        if (closed != nullptr) {
            *closed = got == 0;
        }
        return out;
    }

    /// Reads whatever arrives within `timeout`, without expecting a close.
    std::string receiveFor(Ms timeout) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (readSome(out, deadline) > 0) {
        }
        return out;
    }

    /// True when the peer closed (end of stream or reset) within `timeout`, with nothing read.
    bool peerClosed(Ms timeout = kPatience) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        ssize_t got = 0;
        while ((got = readSome(out, deadline)) > 0) {
        }
        return got == 0 && out.empty();
    }

    void shutdownWrite() { ::shutdown(mFd, SHUT_WR); }

    /// Why the stream ended: ECONNRESET for a reset, 0 for an orderly end (or no end yet).
    int endError() const { return mEndError; }

    void close() {
        if (mFd >= 0) {
            ::close(mFd);
            mFd = -1;
        }
    }

private:
    /// Appends what one read returns: >0 bytes read, 0 end of stream or reset, -1 timeout.
    ssize_t readSome(std::string& out, std::chrono::steady_clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return -1;
        }
        pollfd entry{mFd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            return -1;
        }
        char buffer[65536];
        const ssize_t got = ::recv(mFd, buffer, sizeof buffer, 0);
        if (got > 0) {
            out.append(buffer, static_cast<size_t>(got));
            return got;
        }
        mEndError = got < 0 ? errno : 0;
        return 0;
    }

    int mFd = -1;
    int mEndError = 0;
};

} // namespace test
