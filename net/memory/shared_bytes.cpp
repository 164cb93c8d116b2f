#include "net/memory/shared_bytes.h"

#include "net/memory/memory_account.h"

namespace net {

SharedBytes::Ptr SharedBytes::charged(std::string&& bytes, MemoryBudget& budget) {
    const size_t charged = MemoryAccount::storageOf(bytes);
    budget.force(charged);
    return Ptr(new std::string(std::move(bytes)), Release{&budget, charged});
}

SharedBytes::Ptr SharedBytes::countedByMaker(std::string&& bytes) {
    return Ptr(new std::string(std::move(bytes)), Release{nullptr, 0});
}

bool SharedBytes::countedElsewhere(const Ptr& bytes) {
    return std::get_deleter<Release>(bytes) != nullptr;
}

void SharedBytes::Release::operator()(const std::string* bytes) const {
    delete bytes;
    if (budget != nullptr) {
        budget->give(charged);
    }
}

} // namespace net
