#pragma once

#include "net/loop/deadline_queue.h"
#include "net/loop/event_loop.h"

#include <cstdint>
#include <functional>

namespace net {

/// One worker's descriptor of the listening socket that every worker shares: accepts what the
/// kernel queued and hands each socket to the loop's own connections, so a new connection crosses
/// no thread. After a failed accept (usually: out of descriptors) it reports once and rests,
/// instead of spinning on the connection the kernel keeps queued.
class Acceptor final : public EventLoop::Watcher, private DeadlineQueue::Entry {
public:
    /// Gets each accepted socket, non-blocking, on the loop's thread.
    using Accepted = std::function<void(int fd)>;

    /// Owns `listenFd`, a descriptor of its own. `takeTurns` where other loops watch the same
    /// socket: after each batch it takes, this one lets the others go first.
    Acceptor(EventLoop& loop, int listenFd, Accepted accepted, bool takeTurns);
    /// Closes its descriptor; on the loop's thread, or once the loop no longer runs.
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    EventLoop& loop() const { return mLoop; }
    /// False when the loop could not watch the socket (errno set then): it accepts nothing.
    bool watching() const { return mWatching; }

private:
    void onEvents(uint32_t events) override;
    void onDeadline() override { acceptAll(true); }
    /// `takeTurn`: after a batch, let the other loops go first.
    void acceptAll(bool takeTurn);
    void goToBack();
    /// Whether a connection waits in the listen queue.
    bool connectionWaits() const;

    EventLoop& mLoop;
    int mFd;
    Accepted mAccepted;
    bool mTakeTurns;
    bool mWatching;
};

} // namespace net
