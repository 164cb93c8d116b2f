#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace net {

/// Gives memory back to the system on a thread apart from the workers. Frees large mapped buffers
/// at a pace, kUnmappedPerMillisecond at most: each unmapping interrupts every CPU that runs one
/// of the process's threads. And once a burst is over, has the allocator give back the free
/// pages of its heaps, which it would keep for good.
class MemoryReleaser {
public:
    /// What the allocator's heaps hold, as one look sees it.
    struct Heaps {
        size_t free = 0;
        size_t inUse = 0;
        /// The process's resident memory: free pages dirtied again show only there.
        size_t resident = 0;
    };

    /// Tells when a burst is over: since the last trim, what is free rose by kTrimAbove from its
    /// lowest, or what is in use fell by as much from its highest, and use no longer grows. The
    /// allocator counts trimmed pages as free still, so a steady load, which takes them again
    /// and faults them in, is never trimmed over and over. Both are watched: a burst shorter than
    /// a look shows only in what is free, and one freed while the allocator shrinks its heaps of
    /// its own accord only in what is in use.
    class BurstWatch {
    public:
        /// One look at the heaps; true when they should be trimmed now.
        /// A burst that took free pages and gave them back between two looks leaves what is free
        /// and in use as they were, and shows only as `resident` risen while much is free.
        bool over(size_t free, size_t inUse, size_t resident = 0);
        /// They were trimmed after the last look: what is freed from then on, during the trim
        /// too, counts towards the next.
        void trimmed() {
            mLowestFree = mFree;
            mHighestInUse = mInUse;
            mLowestResident = mResident;
        }

    private:
        size_t mLowestFree = 0;
        size_t mHighestInUse = 0;
        size_t mLowestResident = 0;
        size_t mResident = 0;
        size_t mFree = 0;
        size_t mInUse = 0;
    };

    /// Never destroyed: a buffer may be given back at any time, the process's own end included.
    static MemoryReleaser& instance();
    MemoryReleaser(const MemoryReleaser&) = delete;
    MemoryReleaser& operator=(const MemoryReleaser&) = delete;

    /// Fixes the allocator's mapping threshold at kMappedAllocation, once at start, before any
    /// thread: the allocator otherwise raises it after each large free, and a burst of large
    /// queues or heads would then be carved from its heaps and stay there after the clients are
    /// gone.
    static void fixMappingThreshold();

    /// Takes `storage` and frees it soon; at once when no thread could be had.
    void release(std::string&& storage);

    /// One look at the heaps with `look`, and `trim` when a burst is over.
    template <typename Look, typename Trim>
    static void trimAfterBurst(BurstWatch& watch, Look look, Trim trim) {
        const Heaps heaps = look();
        if (watch.over(heaps.free, heaps.inUse, heaps.resident)) {
            trim();
            watch.trimmed();
        }
    }

private:
    MemoryReleaser();
    void run();

    std::mutex mLock;
    std::condition_variable mWake;
    std::vector<std::string> mPending;
    bool mRunning = false;
};

} // namespace net
