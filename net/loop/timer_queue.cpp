#include "net/loop/timer_queue.h"

#include <atomic>

namespace net {

TimerQueue::Id TimerQueue::newId() {
    static std::atomic<Id> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void TimerQueue::add(Id id, Clock::time_point when, Clock::duration interval, Job job) {
    cancel(id);
    mDue.emplace(Key{when, id}, Timer{interval, std::move(job)});
    mIndex.emplace(id, when);
}

void TimerQueue::cancel(Id id) {
    const auto found = mIndex.find(id);
    if (found == mIndex.end()) {
        return;
    }
    mDue.erase(Key{found->second, id});
    mIndex.erase(found);
}

TimerQueue::Clock::time_point TimerQueue::next() const {
    return mDue.empty() ? Clock::time_point::max() : mDue.begin()->first.first;
}

void TimerQueue::expire(Clock::time_point now) {
    // No more runs than there were timers: a job that adds one due at once waits for a turn.
    for (size_t runs = mDue.size(); runs != 0 && !mDue.empty(); --runs) {
        if (mDue.begin()->first.first > now) {
            return;
        }
        auto node = mDue.extract(mDue.begin());
        const Id id = node.key().second;
        Timer& timer = node.mapped();
        if (timer.interval == Clock::duration::zero()) {
            mIndex.erase(id);
            // Moved out first: the job may add or cancel timers, itself included.
            const Job job = std::move(timer.job);
            job();
            continue;
        }
        // Due again before it runs, so that it may cancel itself; runs missed are skipped.
        auto again = node.key().first + timer.interval;
        if (again <= now) {
            again = now + timer.interval;
        }
        const Job job = timer.job;
        node.key().first = again;
        mIndex[id] = again;
        mDue.insert(std::move(node));
        job();
    }
}

} // namespace net
