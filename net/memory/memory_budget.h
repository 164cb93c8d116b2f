#pragma once

#include <boost/intrusive/list.hpp>

#include <atomic>
#include <cstddef>
#include <mutex>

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
    /// Gives `bytes` back, and wakes the waiters the room now holds.
    void give(size_t bytes) {
        mUsed.fetch_sub(bytes, std::memory_order_seq_cst);
        if (mWaiting.load(std::memory_order_seq_cst) != 0) {
            wakeWaiters();
        }
    }

    /// True while taking `bytes` more would pass the limit.
    bool full(size_t bytes = 1) const {
        const size_t used = mUsed.load(std::memory_order_relaxed);
        return used > mLimit || bytes > mLimit - used;
    }
    size_t used() const { return mUsed.load(std::memory_order_relaxed); }
    size_t limit() const { return mLimit; }

    // ---- Waiters: what is short of room hears when a give makes it, without looking again.

    /// Something short of room, on any thread; unlinked when it goes.
    class Waiter {
    public:
        Waiter() = default;
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;
        bool isWaiting() const { return mLink.is_linked(); }

    protected:
        ~Waiter() { cancel(); }
        /// Stops waiting.
        void cancel();
        /// Once, on the thread whose give made room for it, with the budget's lock held: hand it
        /// to the waiter's own thread (a loop's post) and do nothing else.
        virtual void roomMade() = 0;

    private:
        friend class MemoryBudget;
        boost::intrusive::list_member_hook<> mLink;
        MemoryBudget* mBudget = nullptr;
        size_t mNeeds = 0;
    };

    /// Makes `waiter` hear once there is room for `bytes`, in the order asked; false, and
    /// nothing registered, when there is room already.
    [[nodiscard]] bool await(Waiter& waiter, size_t bytes);

private:
    using Waiters = boost::intrusive::list<
        Waiter, boost::intrusive::member_hook<Waiter, boost::intrusive::list_member_hook<>,
                                              &Waiter::mLink>>;

    /// Wakes the waiters, first come first, while the room holds what each needs.
    void wakeWaiters();

    const size_t mLimit;
    std::atomic<size_t> mUsed{0};
    std::mutex mWaitersLock;
    Waiters mWaiters;
    /// How many wait: a give looks at the list only when some do.
    std::atomic<size_t> mWaiting{0};
};

} // namespace net
