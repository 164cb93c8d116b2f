/*
 * Ties the accounting of shared strings to their shared_ptr's deleter, whose type also tells
 * countedElsewhere how they were made.
 */
#include "net/memory/shared_bytes.h"

#include "net/memory/memory_account.h"

namespace net {

SharedBytes::Ptr SharedBytes::charged(std::string&& bytes, MemoryBudget& budget) {
    // Measured before the move, which takes the storage out of `bytes`.
    const size_t charged = MemoryAccount::storageOf(bytes);
    budget.force(charged);
    return Ptr(new std::string(std::move(bytes)), Release{&budget, charged});
}

SharedBytes::Ptr SharedBytes::countedByMaker(std::string&& bytes) {
    return Ptr(new std::string(std::move(bytes)), Release{nullptr, 0});
}

SharedBytes::Ptr SharedBytes::apart(const Ptr& bytes) { return Ptr(bytes.get(), Apart{bytes}); }

bool SharedBytes::countedElsewhere(const Ptr& bytes) {
    const auto* apart = std::get_deleter<Apart>(bytes);
    // An apart reference is counted only if the one it holds is.
    return std::get_deleter<Release>(bytes) != nullptr ||
           (apart != nullptr && countedElsewhere(apart->bytes));
}

void SharedBytes::Release::operator()(const std::string* bytes) const {
    // Freed before the give, so waiters it wakes find the memory already released.
    delete bytes;
    if (budget != nullptr) {
        budget->give(charged);
    }
}

} // namespace net
