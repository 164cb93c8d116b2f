/*
 * Keeps intrusive doubly linked lists, one per distinct timeout, with the earliest deadline of
 * each at its head. schedule() unlinks an entry and appends it to its timeout's list, so next()
 * and expire() need to look only at heads. Entries are unlinked before their callbacks run, so a
 * callback finds its entry free to schedule again.
 */
#include "net/loop/deadline_queue.h"

#include <algorithm>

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
    // Entries hold raw pointers to their List, so each list is allocated on its own and stays put
    // when the vector grows.
    mLists.push_back(std::make_unique<List>(List{timeout}));
    return *mLists.back();
}

void DeadlineQueue::schedule(Entry& entry, Clock::duration timeout) {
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
    for (const auto& list : mLists) {
        if (list->head != nullptr && list->head->mDeadline < earliest) {
            earliest = list->head->mDeadline;
        }
    }
    return earliest;
}

size_t DeadlineQueue::closeIdle(size_t most) {
    size_t idle = 0;
    for (const auto& list : mLists) {
        for (const Entry* entry = list->head; entry != nullptr; entry = entry->mNext) {
            idle += entry->idle() ? 1 : 0;
        }
    }
    // With 40 idle entries and most = 3, 40 / 8 = 5 is cut to 3; with 5 idle, 0 is raised to 1.
    // With none idle, the closed < idle test below ends the loop at once.
    most = std::clamp<size_t>(idle / 8, 1, most);
    size_t closed = 0;
    for (size_t i = 0; i < mLists.size() && closed < most && closed < idle; ++i) {
        for (Entry* entry = mLists[i]->head; entry != nullptr && closed < most;) {
            // cancel() clears mNext, so the successor is read first.
            Entry* next = entry->mNext;
            if (entry->idle()) {
                cancel(*entry);
                entry->closeIdle();
                ++closed;
            }
            entry = next;
        }
    }
    return closed;
}

void DeadlineQueue::expire() {
    const auto now = mNow();
    // By index: an expired owner may schedule onto a list not seen before.
    for (size_t i = 0; i < mLists.size(); ++i) {
        List* list = mLists[i].get();
        // The time is read once, so an entry rescheduled with a positive timeout lands beyond it
        // and the loop ends.
        while (list->head != nullptr && list->head->mDeadline <= now) {
            Entry& expired = *list->head;
            cancel(expired);
            // May schedule again (onto a tail) or close its owner; either way it is unlinked.
            expired.onDeadline();
        }
    }
}

} // namespace net
