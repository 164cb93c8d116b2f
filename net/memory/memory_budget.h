#pragma once

#include <atomic>
#include <cstddef>

namespace net {

/// What the process holds for its clients beyond each connection's floor, against one limit.
/// Accounts take from it in blocks and give back what they no longer use; output that cannot be
/// refused may pass the limit, and then every holder above its floor gives way until it is
/// below again.
class MemoryBudget {
public:
    /// The process's own, sized by kMemoryBudget; never destroyed, as connections may outlive
    /// anything else.
    static MemoryBudget& process();

    explicit MemoryBudget(size_t limit) : mLimit(limit) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    /// Takes `bytes`, or nothing when that would pass the limit.
    bool take(size_t bytes) {
        size_t used = mUsed.load(std::memory_order_relaxed);
        do {
            if (used > mLimit || bytes > mLimit - used) {
                return false;
            }
        } while (!mUsed.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    /// Takes `bytes` whatever the limit: what is already queued for a client is never lost.
    void force(size_t bytes) { mUsed.fetch_add(bytes, std::memory_order_relaxed); }
    void give(size_t bytes) { mUsed.fetch_sub(bytes, std::memory_order_relaxed); }

    /// True while taking `bytes` more would pass the limit.
    bool full(size_t bytes = 1) const {
        const size_t used = mUsed.load(std::memory_order_relaxed);
        return used > mLimit || bytes > mLimit - used;
    }
    size_t used() const { return mUsed.load(std::memory_order_relaxed); }
    size_t limit() const { return mLimit; }

private:
    const size_t mLimit;
    std::atomic<size_t> mUsed{0};
};

} // namespace net
