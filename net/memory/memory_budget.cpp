#include "net/memory/memory_budget.h"

#include "net/limits.h"

namespace net {

MemoryBudget& MemoryBudget::process() {
    static MemoryBudget* const budget = new MemoryBudget(kMemoryBudget);
    return *budget;
}

bool MemoryBudget::await(Waiter& waiter, size_t bytes) {
    std::lock_guard<std::mutex> lock(mWaitersLock);
    if (waiter.mLink.is_linked()) {
        mWaiters.erase(mWaiters.iterator_to(waiter));
        mWaiting.fetch_sub(1, std::memory_order_seq_cst);
    }
    waiter.mBudget = this;
    waiter.mNeeds = bytes;
    mWaiters.push_back(waiter);
    mWaiting.fetch_add(1, std::memory_order_seq_cst);
    // Counted before looking: a give that made room meanwhile sees the waiter, or this sees it.
    if (!full(bytes)) {
        mWaiters.erase(mWaiters.iterator_to(waiter));
        mWaiting.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }
    return true;
}

void MemoryBudget::wakeWaiters() {
    std::lock_guard<std::mutex> lock(mWaitersLock);
    size_t used = mUsed.load(std::memory_order_relaxed);
    while (!mWaiters.empty() && used <= mLimit && mWaiters.front().mNeeds <= mLimit - used) {
        Waiter& waiter = mWaiters.front();
        mWaiters.pop_front();
        mWaiting.fetch_sub(1, std::memory_order_seq_cst);
        // What it will take is spoken for: the next waiter needs room beside it.
        used += waiter.mNeeds;
        waiter.roomMade();
    }
}

void MemoryBudget::Waiter::cancel() {
    if (mBudget == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mBudget->mWaitersLock);
        if (mLink.is_linked()) {
            mBudget->mWaiters.erase(mBudget->mWaiters.iterator_to(*this));
            mBudget->mWaiting.fetch_sub(1, std::memory_order_seq_cst);
        }
    }
    // Its owner may let the budget go once it stopped waiting: the destructor must not reach it.
    mBudget = nullptr;
}

} // namespace net
