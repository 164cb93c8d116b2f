#pragma once

#include "net/loop/deadline_queue.h"

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>

namespace net {

/// Jobs at any time on one loop, earliest first, once or every interval: what a site schedules.
/// A connection's deadlines, which take a few fixed timeouts, are the DeadlineQueue's. On the
/// loop's thread only.
class TimerQueue {
public:
    using Clock = DeadlineQueue::Clock;
    using Job = std::function<void()>;
    /// Names a timer for cancel(); unique in the process, so a handle may be made before the
    /// timer is added on the loop's thread.
    using Id = uint64_t;

    static Id newId();

    /// Runs `job` at `when`, then every `interval` after that when it is not zero.
    void add(Id id, Clock::time_point when, Clock::duration interval, Job job);
    /// The job does not run again, and is freed at once; nothing for a timer that is not there.
    void cancel(Id id);
    /// The earliest time a job is due, or time_point::max() when none is.
    Clock::time_point next() const;
    /// Runs every job due by `now`, earliest first; one that repeats is due again an interval on
    /// from when it was due (or from now, when that lies in the past already).
    void expire(Clock::time_point now);
    size_t size() const { return mIndex.size(); }

private:
    using Key = std::pair<Clock::time_point, Id>;
    struct Timer {
        Clock::duration interval;
        Job job;
    };

    std::map<Key, Timer> mDue;
    std::unordered_map<Id, Clock::time_point> mIndex;
};

} // namespace net
