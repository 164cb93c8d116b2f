/*
 * Threads scheduled entries onto one doubly linked list per distinct timeout, using links held in
 * the entries themselves. Scheduling appends at a tail and expiry takes from the heads, both
 * unlinking through cancel(). The order within a list relies on a clock that never goes back.
 */
#include "net/deadline_queue.h"

namespace net {

DeadlineQueue::DeadlineQueue(Now now) : mNow(std::move(now)) {}

DeadlineQueue::~DeadlineQueue() {
    for (auto& list : mLists) {
        while (list->head != nullptr) {
            cancel(*list->head);
        }
    }
}

DeadlineQueue::List& DeadlineQueue::listFor(Clock::duration timeout) {
    for (auto& list : mLists) {
        if (list->timeout == timeout) {
            return *list;
        }
    }
    // Allocated singly, so the pointers held by entries and by expire() survive the vector
    // growing.
    mLists.push_back(std::make_unique<List>(List{timeout}));
    return *mLists.back();
}

void DeadlineQueue::schedule(Entry& entry, Clock::duration timeout) {
    // An entry has one pair of links, so it must leave its old list before joining another.
    cancel(entry);
    List& list = listFor(timeout);
    entry.mList = &list;
    entry.mDeadline = mNow() + timeout;
    entry.mPrev = list.tail;
    (list.tail != nullptr ? list.tail->mNext : list.head) = &entry;
    list.tail = &entry;
}

void DeadlineQueue::cancel(Entry& entry) {
    List* list = entry.mList;
    if (list == nullptr) {
        return;
    }
    (entry.mPrev != nullptr ? entry.mPrev->mNext : list->head) = entry.mNext;
    (entry.mNext != nullptr ? entry.mNext->mPrev : list->tail) = entry.mPrev;
    entry.mList = nullptr;
    entry.mPrev = entry.mNext = nullptr;
}

DeadlineQueue::Clock::time_point DeadlineQueue::next() const {
    auto earliest = Clock::time_point::max();
    // Heads suffice: with timeouts of 5 s and 30 s, two comparisons cover any number of entries.
    for (const auto& list : mLists) {
        if (list->head != nullptr && list->head->mDeadline < earliest) {
            earliest = list->head->mDeadline;
        }
    }
    return earliest;
}

void DeadlineQueue::expire() {
    // Read once, so an entry rescheduled with a positive timeout lands past it and the loop ends.
    const auto now = mNow();
    // By index: an expired owner may schedule onto a list not seen before.
    for (size_t i = 0; i < mLists.size(); ++i) {
        List* list = mLists[i].get();
        while (list->head != nullptr && list->head->mDeadline <= now) {
            Entry& expired = *list->head;
            cancel(expired);
            // May schedule again (onto a tail) or close its owner; either way it is unlinked.
            expired.onDeadline();
        }
    }
}

} // namespace net
