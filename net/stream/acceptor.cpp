#include "net/stream/acceptor.h"

#include "net/limits.h"
#include "net/loop/log.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace net {

Acceptor::Acceptor(EventLoop& loop, int listenFd, Accepted accepted, bool takeTurns)
    : mLoop(loop), mFd(listenFd), mAccepted(std::move(accepted)), mTakeTurns(takeTurns),
      mWatching(mLoop.watchShared(mFd, *this)) {}

Acceptor::~Acceptor() {
    mLoop.deadlines().cancel(*this);
    // Other workers' descriptors keep the socket open, and with it this loop's registration.
    mLoop.unwatchPriority(mFd, *this);
    ::close(mFd);
}

void Acceptor::onEvents(uint32_t events) {
    if (!isScheduled()) {
        // Only a loop that waited takes turns: the kernel's wake-up passes over a loop that is
        // not waiting, whatever its place, so a look between a busy turn's events need not
        // give up its place (two calls each time).
        acceptAll(events != EventLoop::kLookAgain);
    }
}

void Acceptor::acceptAll(bool takeTurn) {
    // Edge-triggered: take everything queued now, or the rest would wait for the next client. A
    // worker that was busy when the connection came may find another took it: one EAGAIN.
    bool took = false;
    for (;;) {
        const int fd = ::accept4(mFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            took = true;
            mAccepted(fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        if (errno == EMFILE || errno == ENFILE) {
            // The kernel asks for a descriptor before it looks at the queue: an empty queue fails
            // so too, and must not cost a kept connection.
            if (!connectionWaits()) {
                break;
            }
            // Kept connections that wait for nothing give way to new ones, as nginx drains its
            // reusable connections.
            if (mLoop.closeIdle(kIdleClosedPerShortage) != 0) {
                continue;
            }
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            logLine(std::string("accept error: ") + std::strerror(errno));
            mLoop.deadlines().schedule(*this, kAcceptRetryPause);
        }
        break;
    }
    if (took && takeTurn && mTakeTurns) {
        goToBack();
    }
}

bool Acceptor::connectionWaits() const {
    pollfd queued{mFd, POLLIN, 0};
    return ::poll(&queued, 1, 0) == 1 && (queued.revents & POLLIN) != 0;
}

void Acceptor::goToBack() {
    // The kernel offers a connection to the waiting loops in the order they began to watch, so
    // with every worker idle the first would take them all, and connections that come one at a
    // time (browsers, long-lived WebSockets) would pile up on it. Watching anew puts this loop
    // last in that order: idle workers take turns.
    mLoop.unwatch(mFd);
    mWatching = mLoop.watchShared(mFd, *this);
    if (!mWatching) {
        // The other workers go on accepting.
        logLine(std::string("accept error: ") + std::strerror(errno));
    }
}

} // namespace net
