#pragma once

#include "net/loop/event_loop.h"

#include <boost/intrusive/list.hpp>

#include <cstdint>

namespace net {

class MemoryAccount;

/// What an account holds for (a connection), listed in its loop's HolderRoster while its account
/// holds credit.
class MemoryHolder : public boost::intrusive::list_base_hook<
                         boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
public:
    MemoryHolder() = default;
    MemoryHolder(const MemoryHolder&) = delete;
    MemoryHolder& operator=(const MemoryHolder&) = delete;

    /// Ends it: it holds room that others wait for, and moved nothing for long.
    virtual void endForRoom() = 0;
    virtual EventLoop& holderLoop() const = 0;
    virtual const MemoryAccount& holderAccount() const = 0;
    /// Every byte its client has taken of what was sent to it, so far: the roster sees a slow
    /// reader's progress in it, however seldom the sending side learns of room.
    virtual uint64_t takenByClient() const = 0;
    /// Whether what it holds above its floor is mostly output its client has not taken yet.
    virtual bool holdsOutput() const = 0;

    /// Bytes came from its client: it is not stalled. Cheap when it holds no credit.
    void progressed() {
        if (is_linked()) {
            mLastProgress = holderLoop().deadlines().now();
        }
    }
    bool listed() const { return is_linked(); }
    EventLoop::Clock::time_point lastProgress() const { return mLastProgress; }

protected:
    ~MemoryHolder() = default;

private:
    friend class HolderRoster;
    EventLoop::Clock::time_point mLastProgress{};
    /// takenByClient() at the roster's last look; unknown until its first.
    uint64_t mTaken = ~uint64_t{0};
};

} // namespace net
