#pragma once

#include "net/loop/event_loop.h"
#include "net/memory/memory_holder.h"

#include <boost/intrusive/list.hpp>

#include <atomic>
#include <chrono>
#include <memory>

namespace net {

/// The holders of one loop whose accounts hold credit of a budget, and the policy that frees room
/// for those that wait for it: when a take is refused, or leaves a budget with less than
/// kMemoryHeadroom free, every loop ends its holders that moved no byte for kHolderGrace, on its
/// own thread. A client that keeps sending or reading moves bytes with every read or write, so it
/// is never ended for this; one that sent part of a message and went quiet, or never reads its
/// answers, is. While room stays short, a loop looks again when its next holder would be due.
class HolderRoster {
public:
    using Clock = EventLoop::Clock;

    /// The calling thread's roster, bound to `loop`.
    static HolderRoster& of(EventLoop& loop);
    HolderRoster(const HolderRoster&) = delete;
    HolderRoster& operator=(const HolderRoster&) = delete;
    ~HolderRoster();

    /// `holder`'s account took credit: listed, its progress counted from now.
    static void list(MemoryHolder& holder);
    /// Room is wanted: every loop with holders looks for stalled ones soon. Any thread; cheap
    /// when called again before the loops have looked.
    static void roomWanted();

    /// On the loop: ends the holders that moved nothing for kHolderGrace, the stalest first and
    /// kHoldersEndedPerLook at most, and, while a budget is still short of room or some are left,
    /// looks again when the next is due. How many it ended.
    size_t endStalled();

private:
    using List = boost::intrusive::list<MemoryHolder, boost::intrusive::constant_time_size<false>>;

    HolderRoster() = default;
    /// The calling thread's roster, bound or not.
    static HolderRoster& here();
    void bind(EventLoop& loop);
    /// Room is wanted: a look now, or once kHolderLookInterval has passed since the last.
    void wanted();
    /// Runs endStalled at `when`, unless a look is due sooner.
    void lookAt(Clock::time_point when);

    EventLoop* mLoop = nullptr;
    std::shared_ptr<LoopHandle> mHandle;
    List mHolders;
    /// Set while a look is posted to the loop.
    std::shared_ptr<std::atomic<bool>> mPosted;
    TimerQueue::Id mLookTimer = 0;
    Clock::time_point mLookAt = Clock::time_point::max();
    Clock::time_point mLastLook{};
};

} // namespace net
