#pragma once

#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <vector>

namespace net {

/// The deadlines of one worker's connections, served by a single timer. Every deadline is "now
/// plus one of a few fixed timeouts", so one list per timeout is in deadline order just by
/// appending: setting or moving a deadline is O(1) and makes no system call.
class DeadlineQueue : public asio::execution_context::service {
    struct List;

public:
    using Clock = std::chrono::steady_clock;
    static asio::execution_context::id id;

    /// What a deadline is set on: embedded in its owner, which must stay alive while linked.
    class Entry {
    public:
        Entry() = default;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        bool isScheduled() const { return mList != nullptr; }

    protected:
        ~Entry() = default;
        /// Called on the worker thread once the deadline passed; the entry is unscheduled then.
        virtual void onDeadline() = 0;

    private:
        friend class DeadlineQueue;
        List* mList = nullptr;
        Entry* mPrev = nullptr;
        Entry* mNext = nullptr;
        Clock::time_point mDeadline;
    };

    explicit DeadlineQueue(asio::execution_context& context);
    ~DeadlineQueue() override;

    /// (Re)schedules `entry` to fire `timeout` from now.
    void schedule(Entry& entry, Clock::duration timeout);
    void cancel(Entry& entry);

private:
    struct List {
        Clock::duration timeout;
        Entry* head = nullptr;
        Entry* tail = nullptr;
    };
    using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>,
                                             asio::io_context::executor_type>;

    void shutdown() override;
    List& listFor(Clock::duration timeout);
    void armFor(Clock::time_point deadline);
    void onTimer();

    Timer mTimer;
    Clock::time_point mArmedAt = Clock::time_point::max();
    std::vector<List*> mLists;
    bool mShutDown = false;
};

} // namespace net
