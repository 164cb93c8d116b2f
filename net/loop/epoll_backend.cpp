/*
 * Turns epoll events into Ready entries and passes stream calls straight to the socket. Each
 * watched descriptor is registered with its watcher's address as event data, which wait() hands
 * back. The eventfd is registered with zero instead, so a wake() from another thread ends the wait
 * and shows up as an entry without a watcher.
 */
#include "net/loop/epoll_backend.h"

#include "net/limits.h"
#include "net/loop/common_exception.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace net {

namespace {
// The wake-up descriptor's events carry no watcher.
constexpr uint64_t kWakeTag = 0;
} // namespace

EpollBackend::EpollBackend()
    : mEpoll(::epoll_create1(EPOLL_CLOEXEC)), mWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = kWakeTag;
    if (mEpoll < 0 || mWake < 0 || ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, mWake, &event) != 0) {
        // The closes below may overwrite errno, so it is saved first; closing a descriptor that
        // was never made (-1) just fails.
        const int error = errno;
        ::close(mWake);
        ::close(mEpoll);
        throw CommonException(std::string("event loop: ") + std::strerror(error));
    }
}

EpollBackend::~EpollBackend() {
    ::close(mWake);
    ::close(mEpoll);
}

bool EpollBackend::watch(int fd, Watcher& watcher, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &watcher;
    return ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

void EpollBackend::unwatch(int fd) { ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, fd, nullptr); }

size_t EpollBackend::wait(int milliseconds, std::span<Ready> ready) {
    std::array<epoll_event, kEventsPerWait> events;
    const int count =
        ::epoll_wait(mEpoll, events.data(), static_cast<int>(std::min(ready.size(), events.size())),
                     milliseconds);
    // A failed wait, such as one interrupted by a signal, gives a count of -1: the loop is skipped
    // and 0 is returned.
    size_t filled = 0;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeTag) {
            // Reading resets the eventfd's counter, so several wakes before this point are
            // answered by one read.
            uint64_t ignored = 0;
            [[maybe_unused]] const ssize_t got = ::read(mWake, &ignored, sizeof ignored);
        }
        ready[filled++] = {static_cast<Watcher*>(events[i].data.ptr), events[i].events};
    }
    return filled;
}

void EpollBackend::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t wrote = ::write(mWake, &one, sizeof one);
}

bool EpollBackend::openStream(int fd, Watcher& watcher) {
    return watch(fd, watcher, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
}

ssize_t EpollBackend::receive(int fd, char* into, size_t size) { return ::recv(fd, into, size, 0); }

ssize_t EpollBackend::send(int fd, const iovec* pieces, size_t count, bool more) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = count;
    return ::sendmsg(fd, &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}

ssize_t EpollBackend::sendFile(int fd, int file, uint64_t offset, size_t length) {
    // sendfile advances this local copy and leaves the file's own position alone, so sends that
    // share one file descriptor do not disturb each other.
    auto from = static_cast<off_t>(offset);
    return ::sendfile(fd, file, &from, length);
}

// Closing the only descriptor of the socket also takes it out of the epoll set.
void EpollBackend::closeStream(int fd) { ::close(fd); }

} // namespace net
