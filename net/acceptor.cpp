#include "net/acceptor.h"

#include "net/limits.h"
#include "net/log.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace net {

Acceptor::Acceptor(EventLoop& loop, int listenFd, Accepted accepted)
    : mLoop(loop), mFd(listenFd), mAccepted(std::move(accepted)),
      mWatching(mLoop.watch(mFd, *this)) {}

Acceptor::~Acceptor() {
    mLoop.deadlines().cancel(*this);
    // Closing the socket also takes it out of the loop's epoll set.
    ::close(mFd);
}

void Acceptor::onEvents(uint32_t) {
    if (!isScheduled()) {
        acceptAll();
    }
}

void Acceptor::acceptAll() {
    // Edge-triggered: take everything queued now, or the rest would wait for the next client.
    for (;;) {
        const int fd = ::accept4(mFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            mAccepted(fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            logLine(std::string("accept error: ") + std::strerror(errno));
            mLoop.deadlines().schedule(*this, kAcceptRetryPause);
        }
        return;
    }
}

} // namespace net
