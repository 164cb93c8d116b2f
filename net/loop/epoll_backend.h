#pragma once

#include "net/loop/loop_backend.h"

namespace net {

/// The readiness back end: edge-triggered epoll over every descriptor, the socket calls made as
/// they are asked for, and an eventfd for wake-ups. A stream is registered once for both
/// directions, so a request costs one read and one write and no re-arming.
class EpollBackend final : public LoopBackend {
public:
    /// Throws CommonException when the kernel refuses a descriptor.
    EpollBackend();
    ~EpollBackend() override;
    EpollBackend(const EpollBackend&) = delete;
    EpollBackend& operator=(const EpollBackend&) = delete;

    bool watch(int fd, Watcher& watcher, uint32_t events) override;
    void unwatch(int fd) override;
    size_t wait(int milliseconds, std::span<Ready> ready) override;
    void wake() override;

    bool openStream(int fd, Watcher& watcher) override;
    ssize_t receive(int fd, char* into, size_t size) override;
    ssize_t send(int fd, const iovec* pieces, size_t count, bool more) override;
    ssize_t sendFile(int fd, int file, uint64_t offset, size_t length) override;
    size_t unsent(int /*fd*/) const override { return 0; }
    void closeStream(int fd) override;

private:
    int mEpoll;
    int mWake;
};

} // namespace net
