#include "net/deadline_queue.h"

namespace net {

namespace {
// The timer fires at most this often; a deadline is late by at most as much.
constexpr auto kResolution = std::chrono::milliseconds(100);
} // namespace

asio::execution_context::id DeadlineQueue::id;

DeadlineQueue::DeadlineQueue(asio::execution_context& context)
    : asio::execution_context::service(context),
      mTimer(static_cast<asio::io_context&>(context).get_executor()) {}

DeadlineQueue::~DeadlineQueue() {
    for (List* list : mLists) {
        delete list;
    }
}

void DeadlineQueue::shutdown() {
    // The loop is going away with every connection on it; their entries must not reach back.
    for (List* list : mLists) {
        for (Entry* entry = list->head; entry != nullptr;) {
            Entry* next = entry->mNext;
            entry->mList = nullptr;
            entry->mPrev = entry->mNext = nullptr;
            entry = next;
        }
        list->head = list->tail = nullptr;
    }
    mShutDown = true;
    mTimer.cancel();
}

DeadlineQueue::List& DeadlineQueue::listFor(Clock::duration timeout) {
    for (List* list : mLists) {
        if (list->timeout == timeout) {
            return *list;
        }
    }
    mLists.push_back(new List{timeout});
    return *mLists.back();
}

void DeadlineQueue::schedule(Entry& entry, Clock::duration timeout) {
    if (mShutDown) {
        return;
    }
    cancel(entry);
    List& list = listFor(timeout);
    entry.mList = &list;
    entry.mDeadline = Clock::now() + timeout;
    entry.mPrev = list.tail;
    (list.tail != nullptr ? list.tail->mNext : list.head) = &entry;
    list.tail = &entry;
    if (entry.mDeadline < mArmedAt) {
        armFor(entry.mDeadline);
    }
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
    // The timer is left as it is: firing early for a cancelled entry costs one empty pass.
}

void DeadlineQueue::armFor(Clock::time_point deadline) {
    mArmedAt = deadline;
    mTimer.expires_at(deadline);
    mTimer.async_wait([this](const asio::error_code& ec) {
        if (!ec) {
            onTimer();
        }
    });
}

void DeadlineQueue::onTimer() {
    mArmedAt = Clock::time_point::max();
    const auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    // By index: an expired owner may schedule onto a list not seen before.
    for (size_t i = 0; i < mLists.size(); ++i) {
        List* list = mLists[i];
        while (list->head != nullptr && list->head->mDeadline <= now) {
            Entry& expired = *list->head;
            cancel(expired);
            // May schedule again (onto a tail) or close its owner; either way it is unlinked.
            expired.onDeadline();
        }
        if (list->head != nullptr && list->head->mDeadline < next) {
            next = list->head->mDeadline;
        }
    }
    if (next != Clock::time_point::max() && next < mArmedAt) {
        armFor(std::max(next, now + kResolution));
    }
}

} // namespace net
