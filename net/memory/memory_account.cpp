#include "net/memory/memory_account.h"

#include "net/limits.h"

namespace net {

namespace {
/// `bytes` rounded up to whole blocks of credit.
size_t blocks(size_t bytes) {
    return (bytes + kMemoryCreditBlock - 1) / kMemoryCreditBlock * kMemoryCreditBlock;
}
} // namespace

bool MemoryAccount::tryGrow(size_t bytes) {
    const size_t needed = creditFor(mHeld + bytes);
    if (needed > mCredit) {
        const size_t more = needed - mCredit;
        // A whole block while there is room for one, else only what is needed.
        size_t taken = blocks(more);
        if (!mBudget.take(taken)) {
            taken = more;
            if (taken == blocks(more) || !mBudget.take(taken)) {
                mRefused = more;
                return false;
            }
        }
        mCredit += taken;
    }
    mHeld += bytes;
    mRefused = 0;
    return true;
}

void MemoryAccount::grow(size_t bytes) {
    if (tryGrow(bytes)) {
        return;
    }
    const size_t needed = creditFor(mHeld + bytes);
    mBudget.force(needed - mCredit);
    mCredit = needed;
    mHeld += bytes;
    mRefused = 0;
}

void MemoryAccount::shrink(size_t bytes) {
    mHeld -= bytes;
    returnCredit(creditFor(mHeld));
}

void MemoryAccount::returnCredit(size_t needed) {
    // At the floor nothing is kept: an idle connection holds no credit.
    const size_t kept = needed == 0 ? 0 : needed + kMemoryCreditBlock;
    if (mCredit > kept) {
        mBudget.give(mCredit - kept);
        mCredit = kept;
    }
}

bool MemoryAccount::hasRoom() const { return mRefused == 0 || !mBudget.full(mRefused); }

} // namespace net
