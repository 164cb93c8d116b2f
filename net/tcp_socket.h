#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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

private:
    int mFd;
    bool mNodelay;
};

} // namespace net
