#pragma once

// Both ends of one loopback TCP connection: a blocking client end for the test and a
// non-blocking server end for a connection under test.

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace test {

class TcpPair {
public:
    /// `bufferSize` > 0 shrinks both ends' socket buffers, so the kernel absorbs little.
    explicit TcpPair(int bufferSize = 0) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bufferSize > 0) {
            ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
        }
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        server = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (bufferSize > 0) {
            ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
        }
        ::close(listener);
    }
    ~TcpPair() {
        if (client >= 0) {
            ::close(client);
        }
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;

    bool send(const std::string& bytes) const {
        return ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    /// What the client can read now, without waiting; `ended` is set at the end of stream.
    std::string readNow(bool* ended = nullptr, size_t limit = SIZE_MAX) const {
        std::string out;
        char buffer[65536];
        pollfd entry{client, POLLIN, 0};
        while (out.size() < limit && ::poll(&entry, 1, 0) > 0) {
            const ssize_t got =
                ::recv(client, buffer, std::min(sizeof buffer, limit - out.size()), 0);
            if (got <= 0) {
                error = got < 0 ? errno : 0;
                if (ended != nullptr) {
                    *ended = true;
                }
                break;
            }
            out.append(buffer, static_cast<size_t>(got));
        }
        return out;
    }

    int client = -1;
    /// The error that ended the stream (ECONNRESET for a reset), or 0 for an orderly end.
    mutable int error = 0;
    /// Handed over to the connection, which closes it.
    int server = -1;
};

} // namespace test
