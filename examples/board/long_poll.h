#pragma once

#include "framework/deferred_response.h"
#include "framework/request.h"
#include "framework/timer.h"
#include "message_store.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

/// The requests of GET /api/wait: each is answered with the listing above its `since` as soon as
/// a message above it is stored, or with 204 once the wait is over. A waiting request holds no
/// worker: its answer is deferred, and a timer on its worker ends the wait.
class LongPoll {
public:
    static constexpr std::chrono::seconds kWait{25};

    explicit LongPoll(const MessageStore& store, std::chrono::steady_clock::duration wait = kWait);

    /// In the request's handler, on its worker: answers at once when the store holds a message
    /// above `since`, else leaves the answer for later.
    void wait(Request* request, uint64_t since, size_t limit);
    /// A message was stored, as `id`: answers every waiter it is news to. Any thread.
    void stored(uint64_t id);

private:
    struct Waiter {
        uint64_t since = 0;
        size_t limit = 0;
        DeferredResponse answer;
        Timer timer;
    };

    /// The wait of waiter `key` is over, if it still waits: 204.
    void expire(uint64_t key);
    static void answer(net::HttpResponse& response, std::shared_ptr<const std::string> listing);

    const MessageStore& mStore;
    const std::chrono::steady_clock::duration mWait;
    std::atomic<uint64_t> mNextKey{0};
    std::mutex mLock;
    std::unordered_map<uint64_t, Waiter> mWaiting;
};
