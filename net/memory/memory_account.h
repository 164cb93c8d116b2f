#pragma once

#include "net/limits.h"
#include "net/memory/memory_budget.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace net {

class MemoryHolder;

/// What one holder of memory holds: a connection (the sum its output queue, parser and frame
/// reader charge, each for its own storage), a worker's waiting trace or the static files' kept
/// bytes. Up to the floor it is the holder's own and touches nothing shared; above it, it is
/// credit taken from a budget in blocks, so a holder that grows and shrinks a little makes no
/// atomic operation each time. On one thread at a time: its holder's, or under its holder's lock.
class MemoryAccount {
public:
    /// What a string's storage takes beyond the string itself: its allocation, when it has one.
    static size_t storageOf(const std::string& storage) {
        static const size_t kInline = std::string().capacity();
        return storage.capacity() > kInline ? storage.capacity() + 1 : 0;
    }

    /// `budget` must outlive the account. `block` is the credit taken at a time, and kept spare
    /// while above the floor; `keptAtFloor`, the credit kept when nothing is held above it (none
    /// for a connection, so an idle one holds no credit).
    MemoryAccount(MemoryBudget& budget, size_t floor, size_t block = kMemoryCreditBlock,
                  size_t keptAtFloor = 0)
        : mBudget(budget), mFloor(static_cast<uint32_t>(floor)),
          mBlock(static_cast<uint32_t>(block)), mKeptAtFloor(static_cast<uint32_t>(keptAtFloor)) {}
    ~MemoryAccount() { mBudget.give(mCredit); }
    MemoryAccount(const MemoryAccount&) = delete;
    MemoryAccount& operator=(const MemoryAccount&) = delete;

    /// What the account holds for: listed in its loop's HolderRoster while it holds credit, and
    /// told to give way when it stalls while others want room. It must outlive the account.
    void heldBy(MemoryHolder& holder) { mHolder = &holder; }

    /// Holds `bytes` more, or nothing when that takes the account above its floor while the
    /// budget has no room for it; what was refused is remembered for hasRoom().
    [[nodiscard]] bool tryGrow(size_t bytes);
    /// Holds `bytes` more whatever the budget: queued output is never refused.
    void grow(size_t bytes);
    void shrink(size_t bytes);
    /// Hands `bytes` held above the floor over with their credit: whoever takes them gives them
    /// back to the budget itself, from any thread.
    void handOver(size_t bytes);

    size_t held() const { return mHeld; }
    size_t floor() const { return mFloor; }
    /// What is taken from the budget: what the holding above the floor needs, and its slack.
    size_t credit() const { return mCredit; }
    /// Above the floor while the budget is past its limit: the holder gives way.
    bool pressed() const { return mHeld > mFloor && mBudget.full(); }
    /// Whether its budget has less than kMemoryHeadroom free.
    bool roomShort() const { return mBudget.full(kMemoryHeadroom); }
    /// Whether what was refused last would now be taken.
    bool hasRoom() const;
    /// What was refused last and not taken since; 0 when nothing waits.
    size_t refused() const { return mRefused; }
    MemoryBudget& budget() const { return mBudget; }

private:
    /// Credit needed for holding `held` bytes.
    size_t creditFor(size_t held) const { return held > mFloor ? held - mFloor : 0; }
    /// `bytes` rounded up to whole blocks.
    size_t blocks(size_t bytes) const { return (bytes + mBlock - 1) / mBlock * mBlock; }
    /// Gives back what is above `needed` and the slack kept.
    void returnCredit(size_t needed);
    /// Credit was taken: the holder is listed, and room is wanted when it runs short.
    void tookCredit();

    MemoryBudget& mBudget;
    // Each far below 4 GiB: 32 bits, so that a connection's account stays small.
    const uint32_t mFloor;
    const uint32_t mBlock;
    const uint32_t mKeptAtFloor;
    uint32_t mRefused = 0;
    size_t mHeld = 0;
    /// Taken from the budget; at least what the holding above the floor needs, unless forced.
    size_t mCredit = 0;
    MemoryHolder* mHolder = nullptr;
};

} // namespace net
