#include "net/memory/holder_roster.h"

#include "net/limits.h"
#include "net/memory/memory_account.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace net {

namespace {

/// A loop with a roster, reached from any thread.
struct Registered {
    std::weak_ptr<LoopHandle> handle;
    std::shared_ptr<std::atomic<bool>> posted;
};

/// Never destroyed: a thread's roster may go at the process's end.
std::mutex& registryLock() {
    static auto* const lock = new std::mutex();
    return *lock;
}
std::vector<Registered>& registry() {
    static auto* const loops = new std::vector<Registered>();
    return *loops;
}

} // namespace

HolderRoster& HolderRoster::here() {
    thread_local HolderRoster roster;
    return roster;
}

HolderRoster& HolderRoster::of(EventLoop& loop) {
    HolderRoster& roster = here();
    if (roster.mLoop != &loop || roster.mHandle != loop.handle()) {
        roster.bind(loop);
    }
    return roster;
}

HolderRoster::~HolderRoster() {
    mHolders.clear();
    const std::lock_guard<std::mutex> lock(registryLock());
    auto& loops = registry();
    loops.erase(std::remove_if(loops.begin(), loops.end(),
                               [this](const Registered& r) { return r.posted == mPosted; }),
                loops.end());
}

void HolderRoster::bind(EventLoop& loop) {
    mHolders.clear();
    if (mHandle && mHandle->here() == mLoop && mLookTimer != 0) {
        mLoop->timers().cancel(mLookTimer);
    }
    mLookTimer = 0;
    mLookAt = Clock::time_point::max();
    mLastLook = Clock::time_point();
    mLoop = &loop;
    mHandle = loop.handle();
    const std::shared_ptr<std::atomic<bool>> old = std::move(mPosted);
    mPosted = std::make_shared<std::atomic<bool>>(false);
    const std::lock_guard<std::mutex> lock(registryLock());
    auto& loops = registry();
    loops.erase(std::remove_if(loops.begin(), loops.end(),
                               [&](const Registered& r) {
                                   return r.handle.expired() || (old && r.posted == old);
                               }),
                loops.end());
    loops.push_back({mHandle, mPosted});
}

void HolderRoster::list(MemoryHolder& holder) {
    HolderRoster& roster = of(holder.holderLoop());
    holder.mLastProgress = roster.mLoop->deadlines().now();
    holder.mTaken = ~uint64_t{0};
    roster.mHolders.push_back(holder);
}

void HolderRoster::roomWanted() {
    const std::lock_guard<std::mutex> lock(registryLock());
    for (Registered& loop : registry()) {
        const std::shared_ptr<LoopHandle> handle = loop.handle.lock();
        if (!handle || loop.posted->exchange(true)) {
            continue;
        }
        // On the loop's own thread: its holders are its connections.
        const bool posted = handle->post([posted = loop.posted] {
            posted->store(false);
            HolderRoster& roster = here();
            if (roster.mLoop != nullptr && roster.mHandle->here() == roster.mLoop) {
                roster.wanted();
            }
        });
        if (!posted) {
            loop.posted->store(false);
        }
    }
}

size_t HolderRoster::endStalled() {
    const Clock::time_point now = mLoop->deadlines().now();
    std::vector<MemoryHolder*> stalled;
    MemoryHolder* longestWaiting = nullptr;
    Clock::time_point next = Clock::time_point::max();
    bool short_ = false;
    for (auto it = mHolders.begin(); it != mHolders.end();) {
        MemoryHolder& holder = *it++;
        const MemoryAccount& account = holder.holderAccount();
        if (account.credit() == 0) {
            holder.unlink();
            continue;
        }
        // What comes from the client shows as it is read; what it takes, only here.
        const bool output = holder.holdsOutput();
        if (output) {
            const uint64_t taken = holder.takenByClient();
            if (taken != holder.mTaken) {
                holder.mTaken = taken;
                holder.mLastProgress = now;
            }
        }
        // One that waits for room itself is stalled by the others: it is ended only when no
        // other frees room for long, one at a time.
        const bool waits = account.refused() != 0;
        const Clock::time_point due = holder.mLastProgress + (waits    ? kWaitingHolderGrace
                                                              : output ? kUnreadHolderGrace
                                                                       : kHolderGrace);
        if (now < due) {
            short_ = short_ || account.roomShort();
            next = std::min(next, due);
        } else if (!waits) {
            stalled.push_back(&holder);
        } else if (longestWaiting == nullptr ||
                   holder.mLastProgress < longestWaiting->mLastProgress) {
            longestWaiting = &holder;
        }
    }
    if (stalled.empty() && longestWaiting != nullptr) {
        stalled.push_back(longestWaiting);
    }
    // The stalest first, a bounded number per look: closing thousands at once would hold the
    // loop's other clients up. The rest go in the next turn.
    const size_t ending = std::min(stalled.size(), kHoldersEndedPerLook);
    std::partial_sort(stalled.begin(), stalled.begin() + static_cast<std::ptrdiff_t>(ending),
                      stalled.end(), [](const MemoryHolder* a, const MemoryHolder* b) {
                          return a->mLastProgress < b->mLastProgress;
                      });
    if (ending < stalled.size()) {
        next = now;
    }
    // Apart from the walk: an end may change what others hold.
    for (size_t i = 0; i < ending; ++i) {
        stalled[i]->unlink();
        stalled[i]->endForRoom();
    }
    mLastLook = now;
    if ((short_ || ending < stalled.size()) && next != Clock::time_point::max()) {
        lookAt(std::max(next, now));
    }
    return ending;
}

void HolderRoster::wanted() {
    // Looks are spaced: a holder falls due over a grace far longer than that.
    const Clock::time_point now = mLoop->deadlines().now();
    if (mLastLook != Clock::time_point() && now - mLastLook < kHolderLookInterval) {
        lookAt(mLastLook + kHolderLookInterval);
        return;
    }
    endStalled();
}

void HolderRoster::lookAt(Clock::time_point when) {
    if (mLookTimer != 0 && mLookAt <= when) {
        return;
    }
    if (mLookTimer != 0) {
        mLoop->timers().cancel(mLookTimer);
    }
    mLookAt = when;
    mLookTimer = TimerQueue::newId();
    mLoop->timers().add(mLookTimer, when, Clock::duration::zero(), [this] {
        mLookTimer = 0;
        mLookAt = Clock::time_point::max();
        endStalled();
    });
}

} // namespace net
