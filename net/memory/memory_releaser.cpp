/*
 * Callers queue strings under a lock, and one detached thread swaps out the whole queue and frees
 * it unlocked, with pauses. When a wait passes with nothing queued, that thread looks at the heap
 * figures instead, and BurstWatch compares them with the extremes since the last trim to decide on
 * malloc_trim. Without a thread, release frees in the caller.
 */
#include "net/memory/memory_releaser.h"

#include "net/limits.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

namespace net {

MemoryReleaser& MemoryReleaser::instance() {
    static MemoryReleaser* const releaser = new MemoryReleaser();
    return *releaser;
}

void MemoryReleaser::fixMappingThreshold() {
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedAllocation));
}

MemoryReleaser::MemoryReleaser() {
    try {
        std::thread([this] { run(); }).detach();
        mRunning = true;
    } catch (const std::system_error&) {
        // No thread: buffers are freed where they are given back.
    }
}

void MemoryReleaser::release(std::string&& storage) {
    if (!mRunning) {
        // Swapping with a temporary frees the storage here; clear() would keep the capacity.
        std::string().swap(storage);
        return;
    }
    bool idle = false;
    {
        const std::lock_guard<std::mutex> lock(mLock);
        idle = mPending.empty();
        mPending.push_back(std::move(storage));
    }
    // A queue that already held something has had its wake, and the thread takes all of it at
    // once.
    if (idle) {
        mWake.notify_one();
    }
}

namespace {

/// The process's resident bytes, from /proc/self/statm; 0 when it cannot be read.
size_t residentBytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return 0;
    }
    unsigned long size = 0;
    unsigned long resident = 0;
    const int got = std::fscanf(statm, "%lu %lu", &size, &resident);
    std::fclose(statm);
    // statm counts in pages, and its second field is the resident set.
    return got == 2 ? resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

} // namespace

void MemoryReleaser::run() {
    std::vector<std::string> taken;
    // Counted across batches, so that a burst given back piece by piece is paced too.
    size_t unmapped = 0;
    BurstWatch watch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mLock);
            if (!mWake.wait_for(lock, kTrimCheckInterval, [this] { return !mPending.empty(); })) {
                // A trim can take long, and release must not wait for the lock meanwhile.
                lock.unlock();
                trimAfterBurst(
                    watch,
                    [] {
                        const struct mallinfo2 heaps = ::mallinfo2();
                        return Heaps{heaps.fordblks, heaps.uordblks, residentBytes()};
                    },
                    [] { ::malloc_trim(0); });
                continue;
            }
            taken.swap(mPending);
        }
        for (std::string& storage : taken) {
            std::string().swap(storage);
            if (++unmapped % kUnmappedPerMillisecond == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        taken.clear();
    }
}

bool MemoryReleaser::BurstWatch::over(size_t free, size_t inUse, size_t resident) {
    // The extremes take in this look first, so the unsigned differences below cannot wrap. With
    // kTrimAbove at 10, free memory that goes from 4 at the last trim to 14 counts as freed, and
    // the burst is over if use is not above the previous look's.
    mLowestFree = std::min(mLowestFree, free);
    mHighestInUse = std::max(mHighestInUse, inUse);
    mLowestResident = std::min(mLowestResident, resident);
    const bool dirtied = free >= kTrimAbove && resident - mLowestResident >= kTrimAbove;
    const bool freed =
        free - mLowestFree >= kTrimAbove || mHighestInUse - inUse >= kTrimAbove || dirtied;
    // While use grows, what is free is about to be taken again.
    const bool over = freed && inUse <= mInUse;
    mFree = free;
    mInUse = inUse;
    mResident = resident;
    return over;
}

} // namespace net
