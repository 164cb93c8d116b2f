#pragma once

#include "net/memory/memory_budget.h"

#include <cstddef>

namespace net {

/// What one connection holds for its client: the sum its holders (the output queue, the parser,
/// the frame reader) charge, each for its own storage. Up to the floor it is the connection's
/// own and touches nothing shared; above it, it is credit taken from the process's budget in
/// blocks, so a holder that grows and shrinks a little makes no atomic operation each time. On
/// the loop's thread only.
class MemoryAccount {
public:
    /// `budget` must outlive the account.
    MemoryAccount(MemoryBudget& budget, size_t floor) : mBudget(budget), mFloor(floor) {}
    ~MemoryAccount() { returnCredit(0); }
    MemoryAccount(const MemoryAccount&) = delete;
    MemoryAccount& operator=(const MemoryAccount&) = delete;

    /// Holds `bytes` more, or nothing when that takes the account above its floor while the
    /// budget has no room for it; what was refused is remembered for hasRoom().
    [[nodiscard]] bool tryGrow(size_t bytes);
    /// Holds `bytes` more whatever the budget: queued output is never refused.
    void grow(size_t bytes);
    void shrink(size_t bytes);

    size_t held() const { return mHeld; }
    size_t floor() const { return mFloor; }
    /// Above the floor while the budget is past its limit: the connection gives way.
    bool pressed() const { return mHeld > mFloor && mBudget.full(); }
    /// Whether what was refused last would now be taken.
    bool hasRoom() const;
    /// What was refused last; none once a growth was taken.
    size_t refused() const { return mRefused; }
    MemoryBudget& budget() const { return mBudget; }

private:
    /// Credit needed for holding `held` bytes.
    size_t creditFor(size_t held) const { return held > mFloor ? held - mFloor : 0; }
    /// Gives back what is above `needed` and a block of slack.
    void returnCredit(size_t needed);

    MemoryBudget& mBudget;
    const size_t mFloor;
    size_t mHeld = 0;
    /// Taken from the budget; at least what the holding above the floor needs, unless forced.
    size_t mCredit = 0;
    size_t mRefused = 0;
};

} // namespace net
