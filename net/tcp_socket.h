#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace net {

/// An accepted socket as socket options see it, before its connection is set up.
class TcpSocket {
public:
    explicit TcpSocket(int fd) : mFd(fd) {}

    /// Turns on TCP_NODELAY so that short writes leave at once.
    bool setNodelay() {
        const int one = 1;
        return ::setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
    }

private:
    int mFd;
};

} // namespace net
