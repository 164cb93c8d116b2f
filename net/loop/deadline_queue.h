#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace net {

/// The deadlines of one loop's connections. Every deadline is "now plus one of a few fixed
/// timeouts", so one list per timeout is in deadline order just by appending: setting or moving a
/// deadline is O(1) and makes no system call. The loop waits until next() and calls expire().
class DeadlineQueue {
    struct List;

public:
    using Clock = std::chrono::steady_clock;
    /// Where the queue reads the time: the steady clock, or a test's own.
    using Now = std::function<Clock::time_point()>;

    /// What a deadline is set on: embedded in its owner, which must stay alive while linked.
    class Entry {
    public:
        Entry() = default;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        bool isScheduled() const { return mList != nullptr; }

    protected:
        ~Entry() = default;
        /// Called once the deadline passed; the entry is unscheduled by then.
        virtual void onDeadline() = 0;
        /// Whether its owner is idle (a kept connection between requests): one that may be
        /// closed when the process runs short of descriptors.
        virtual bool idle() const { return false; }
        /// Closes its owner, which is idle; the entry is unscheduled by then.
        virtual void closeIdle() {}

    private:
        friend class DeadlineQueue;
        List* mList = nullptr;
        Entry* mPrev = nullptr;
        Entry* mNext = nullptr;
        Clock::time_point mDeadline;
    };

    explicit DeadlineQueue(Now now = &Clock::now);
    /// Unlinks whatever is still scheduled, so that no entry points into freed memory.
    ~DeadlineQueue();
    DeadlineQueue(const DeadlineQueue&) = delete;
    DeadlineQueue& operator=(const DeadlineQueue&) = delete;

    Clock::time_point now() const { return mNow(); }
    /// (Re)schedules `entry` to fire `timeout` from now.
    void schedule(Entry& entry, Clock::duration timeout);
    void cancel(Entry& entry);
    /// The earliest deadline, or time_point::max() when none is set.
    Clock::time_point next() const;
    /// Fires every entry whose deadline has passed, earliest first within each timeout.
    void expire();
    /// Closes an eighth of the idle entries, one at least and `most` at most, those scheduled
    /// earliest first within each timeout: an idle connection's deadline moves with each of its
    /// requests, so they are the ones idle longest. How many it closed.
    size_t closeIdle(size_t most);

private:
    struct List {
        Clock::duration timeout;
        Entry* head = nullptr;
        Entry* tail = nullptr;
    };

    List& listFor(Clock::duration timeout);

    Now mNow;
    std::vector<std::unique_ptr<List>> mLists;
};

} // namespace net
