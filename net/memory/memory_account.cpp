/*
 * Growing past the floor takes budget credit before counting the bytes, so a refusal changes
 * neither; grow then forces what tryGrow was refused. Shrinking returns credit but leaves slack
 * for the next growth. Taking credit lists the holder if it was not listed yet.
 */
#include "net/memory/memory_account.h"

#include "net/memory/holder_roster.h"

#include <algorithm>
#include <cstdint>

namespace net {

bool MemoryAccount::tryGrow(size_t bytes) {
    const size_t needed = creditFor(mHeld + bytes);
    if (needed > mCredit) {
        const size_t more = needed - mCredit;
        // A whole block while there is room for one, else only what is needed.
        size_t taken = blocks(more);
        if (!mBudget.take(taken)) {
            taken = more;
            // A shortfall of whole blocks was just refused at this very size. With blocks of 50, a
            // shortfall of 30 is tried as 50, then 30; one of 50 only once.
            if (taken == blocks(more) || !mBudget.take(taken)) {
                mRefused = static_cast<uint32_t>(std::min<size_t>(more, UINT32_MAX));
                if (mHolder != nullptr) {
                    HolderRoster::roomWanted();
                }
                return false;
            }
        }
        mCredit += taken;
        tookCredit();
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
    tookCredit();
    mHeld += bytes;
    mRefused = 0;
}

void MemoryAccount::shrink(size_t bytes) {
    mHeld -= bytes;
    returnCredit(creditFor(mHeld));
}

void MemoryAccount::handOver(size_t bytes) {
    const size_t above = creditFor(mHeld) - creditFor(mHeld - bytes);
    mHeld -= bytes;
    // Dropped without a give: the budget stays charged until the taker returns it.
    mCredit -= above;
    returnCredit(creditFor(mHeld));
}

void MemoryAccount::returnCredit(size_t needed) {
    // With blocks of 50, a credit of 100 that needs 30 keeps 80 and gives back 20.
    const size_t kept = needed == 0 ? mKeptAtFloor : needed + mBlock;
    if (mCredit > kept) {
        mBudget.give(mCredit - kept);
        mCredit = kept;
        if (mCredit == 0 && mHolder != nullptr) {
            mHolder->unlink();
        }
    }
}

void MemoryAccount::tookCredit() {
    if (mHolder == nullptr || mHolder->listed()) {
        return;
    }
    HolderRoster::list(*mHolder);
    if (roomShort()) {
        HolderRoster::roomWanted();
    }
}

bool MemoryAccount::hasRoom() const { return mRefused == 0 || !mBudget.full(mRefused); }

} // namespace net
