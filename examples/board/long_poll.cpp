#include "long_poll.h"

#include "framework/worker.h"

#include <algorithm>
#include <utility>
#include <vector>

LongPoll::LongPoll(const MessageStore& store, std::chrono::steady_clock::duration wait)
    : mStore(store), mWait(wait) {}

void LongPoll::answer(net::HttpResponse& response, std::shared_ptr<const std::string> listing) {
    response.setStatus(200);
    response.setContentType("application/json");
    response.setBody(std::move(listing));
}

void LongPoll::wait(Request* request, uint64_t since, size_t limit) {
    if (mStore.last_id() > since) {
        answer(*request->response, std::make_shared<const std::string>(mStore.list(since, limit)));
        return;
    }
    Waiter waiter;
    waiter.since = since;
    waiter.limit = limit;
    waiter.answer = request->defer();
    if (!waiter.answer) {
        // Only a request dispatched without a connection (a test's) cannot wait: it is told now.
        request->response->setStatus(204);
        return;
    }
    const uint64_t key = mNextKey.fetch_add(1, std::memory_order_relaxed);
    // On this worker, which runs this handler now: the timer cannot fire before it is registered.
    waiter.timer = Worker::current()->run_after(mWait, [this, key] { expire(key); });
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Checked again under the lock that stored() takes after the store has the message: a
        // message stored since the first look is seen here, or sees this waiter there.
        if (mStore.last_id() <= since) {
            mWaiting.emplace(key, std::move(waiter));
            return;
        }
    }
    waiter.timer.cancel();
    answer(waiter.answer.response(),
           std::make_shared<const std::string>(mStore.list(since, limit)));
    waiter.answer.send();
}

void LongPoll::expire(uint64_t key) {
    DeferredResponse answer;
    {
        std::lock_guard<std::mutex> lock(mLock);
        const auto found = mWaiting.find(key);
        if (found == mWaiting.end()) {
            return;
        }
        answer = std::move(found->second.answer);
        mWaiting.erase(found);
    }
    answer.response().setStatus(204);
    answer.send();
}

void LongPoll::stored(uint64_t id) {
    std::vector<Waiter> due;
    {
        std::lock_guard<std::mutex> lock(mLock);
        for (auto it = mWaiting.begin(); it != mWaiting.end();) {
            if (it->second.since < id) {
                due.push_back(std::move(it->second));
                it = mWaiting.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Waiters that asked the same get one listing, made once and shared.
    std::sort(due.begin(), due.end(), [](const Waiter& a, const Waiter& b) {
        return a.since != b.since ? a.since < b.since : a.limit < b.limit;
    });
    std::shared_ptr<const std::string> listing;
    for (size_t i = 0; i < due.size(); ++i) {
        Waiter& waiter = due[i];
        waiter.timer.cancel();
        if (i == 0 || due[i - 1].since != waiter.since || due[i - 1].limit != waiter.limit) {
            listing = std::make_shared<const std::string>(mStore.list(waiter.since, waiter.limit));
        }
        answer(waiter.answer.response(), listing);
        waiter.answer.send();
    }
}
