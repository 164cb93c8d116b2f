#pragma once

#include "net/loop/turn_scheduler.h"

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace net {

/// How a loop waits and moves a connection's bytes: epoll's readiness (EpollBackend) or
/// io_uring's completions (UringBackend). Both hand the turn scheduler the same events, with
/// epoll's flags: input came for a stream (EPOLLIN, with EPOLLRDHUP at its end and EPOLLERR on a
/// failure), or it may take output again (EPOLLOUT). A stream's calls answer as the socket calls
/// they are named after, so the connection above is the same on both.
class LoopBackend {
public:
    using Watcher = TurnScheduler::Watcher;
    using Ready = TurnScheduler::Ready;

    virtual ~LoopBackend() = default;

    /// The back end of this process: epoll, or io_uring when ORVANE_BACKEND=io_uring asks for it
    /// and a probe finds that the kernel allows what it needs. Throws CommonException when the one
    /// asked for cannot be had.
    static std::unique_ptr<LoopBackend> create();
    /// The name of the back end create() makes.
    static const char* chosen();

    /// Registers `fd` with epoll's `events` (edge-triggered, exclusive or not); false (errno set)
    /// when refused.
    [[nodiscard]] virtual bool watch(int fd, Watcher& watcher, uint32_t events) = 0;
    virtual void unwatch(int fd) = 0;
    /// Fills `ready` with what came, waiting at most `milliseconds` (-1: for ever, 0: not at
    /// all); how many it filled. A wake-up takes a place, with no watcher.
    virtual size_t wait(int milliseconds, std::span<Ready> ready) = 0;
    /// Hands the kernel now what was asked since the last wait, which the next wait would.
    virtual void submit() {}
    /// Ends the wait under way, or the next one; any thread.
    virtual void wake() = 0;

    /// Takes `fd`, a connected non-blocking stream socket, whose events go to `watcher` from now
    /// on; false (errno set) when refused.
    [[nodiscard]] virtual bool openStream(int fd, Watcher& watcher) = 0;
    /// As recv(2).
    virtual ssize_t receive(int fd, char* into, size_t size) = 0;
    /// As sendmsg(2) with MSG_NOSIGNAL, and MSG_MORE when `more`.
    virtual ssize_t send(int fd, const iovec* pieces, size_t count, bool more) = 0;
    /// As sendfile(2) from `offset` of `file`.
    virtual ssize_t sendFile(int fd, int file, uint64_t offset, size_t length) = 0;
    /// Bytes send() took that the socket has not yet: the stream is drained only without them.
    virtual size_t unsent(int fd) const = 0;
    /// Closes `fd`: what it received and what it did not send yet are dropped.
    virtual void closeStream(int fd) = 0;
};

} // namespace net
