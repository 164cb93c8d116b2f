#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>

namespace net {

/// An accepted socket as socket options see it, before its connection is set up.
class TcpSocket {
public:
    /// `nodelay`: the socket has TCP_NODELAY already, inherited from its listening socket.
    explicit TcpSocket(int fd, bool nodelay = false) : mFd(fd), mNodelay(nodelay) {}

    /// Turns on TCP_NODELAY so that short writes leave at once; a socket that has it already
    /// costs no system call.
    bool setNodelay() {
        if (!mNodelay) {
            const int one = 1;
            mNodelay = ::setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
        }
        return mNodelay;
    }

    int fd() const { return mFd; }

    /// The peer's IPv4 address and port of a connected socket, for diagnostics; its descriptor
    /// where it has none.
    static std::string peerName(int fd) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.ss_family != AF_INET) {
            return "fd " + std::to_string(fd);
        }
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
    }

private:
    int mFd;
    bool mNodelay;
};

} // namespace net
