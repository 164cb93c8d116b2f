#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace net {

/// Gives memory back to the system on a thread apart from the workers. Frees large mapped buffers
/// at a pace: each unmapping interrupts every CPU that runs one of the process's threads, so a
/// burst freed by the worker that closed their connections, or freed apart at full speed, keeps
/// that worker's other connections waiting; paced at kUnmappedPerMillisecond, no worker notices.
/// And once a burst is over, has the allocator give back the free pages of its heaps, which it
/// would keep for good.
class MemoryReleaser {
public:
    /// Tells when a burst is over: since the last trim, what is free rose by kTrimAbove from its
    /// lowest, or what is in use fell by as much from its highest, and use no longer grows. The
    /// allocator counts trimmed pages as free still, so a steady load, which takes them again
    /// and faults them in, is never trimmed over and over. Both are watched: a burst shorter than
    /// a look shows only in what is free, and one freed while the allocator shrinks its heaps of
    /// its own accord only in what is in use.
    class BurstWatch {
    public:
        /// One look at the heaps; true when they should be trimmed now.
        bool over(size_t free, size_t inUse);
        /// They were trimmed after the last look: what is freed from then on, during the trim
        /// too, counts towards the next.
        void trimmed() {
            mLowestFree = mFree;
            mHighestInUse = mInUse;
        }

    private:
        size_t mLowestFree = 0;
        size_t mHighestInUse = 0;
        size_t mFree = 0;
        size_t mInUse = 0;
    };

    /// Never destroyed: a buffer may be given back at any time, the process's own end included.
    static MemoryReleaser& instance();
    MemoryReleaser(const MemoryReleaser&) = delete;
    MemoryReleaser& operator=(const MemoryReleaser&) = delete;

    /// Takes `storage` and frees it soon; at once when no thread could be had.
    void release(std::string&& storage);

private:
    MemoryReleaser();
    void run();
    /// Gives back the heaps' free pages when a burst is over.
    static void trimAfterBurst(BurstWatch& watch);

    std::mutex mLock;
    std::condition_variable mWake;
    std::vector<std::string> mPending;
    bool mRunning = false;
};

} // namespace net
