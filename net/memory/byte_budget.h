#pragma once

#include <atomic>
#include <cstddef>

namespace net {

/// A number of bytes that many holders on many threads share, never more than its limit: a
/// holder takes before it keeps more, and gives back what it no longer keeps.
class ByteBudget {
public:
    explicit ByteBudget(size_t limit) : mLimit(limit) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    /// Takes `bytes`, or nothing when that would pass the limit.
    bool take(size_t bytes) {
        size_t used = mUsed.load(std::memory_order_relaxed);
        do {
            if (bytes > mLimit - used) {
                return false;
            }
        } while (!mUsed.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    void give(size_t bytes) { mUsed.fetch_sub(bytes, std::memory_order_relaxed); }

    size_t used() const { return mUsed.load(std::memory_order_relaxed); }
    size_t limit() const { return mLimit; }

private:
    const size_t mLimit;
    std::atomic<size_t> mUsed{0};
};

} // namespace net
