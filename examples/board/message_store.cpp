/*
 * Keeps the latest messages as finished JSON strings in a ring indexed by id. A store builds the
 * escaped part first, then takes the lock alone to assign the id, stamp the time and fill the
 * slot. Lookups and listings share that lock and work out from the last id which ids are still
 * held.
 */
#include "message_store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {
/// `text` as a JSON string, quotes and escapes included.
std::string quoted(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
} // namespace

// At least one slot, because every index is taken modulo the ring's size.
MessageStore::MessageStore(size_t capacity) : mRing(std::max<size_t>(capacity, 1)) {}

MessageStore::Stored MessageStore::add(std::string_view author, std::string_view text,
                                       const std::function<void(const Stored&)>& inOrder) {
    // Escaping is the costly part, and needs neither the id nor the lock.
    std::string tail = ",\"author\":";
    tail += quoted(author);
    tail += ",\"text\":";
    tail += quoted(text);
    tail += ",\"time\":\"";

    std::unique_lock<std::shared_mutex> lock(mLock);
    Stored stored;
    stored.id = ++mLast;
    // Stamped under the lock, so that times never go back as ids go up (unless the clock does).
    const std::string time = rfc3339(std::chrono::system_clock::now());
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, stored.id).ptr;
    std::string json;
    json.reserve(7 + static_cast<size_t>(end - digits) + tail.size() + time.size() + 2);
    json.append("{\"id\":").append(digits, end).append(tail).append(time).append("\"}");
    stored.json = std::make_shared<const std::string>(std::move(json));
    // With 1000 slots, id 1001 replaces id 1 in slot 0. Whoever still holds the old pointer keeps
    // its text alive.
    mRing[(stored.id - 1) % mRing.size()] = stored.json;
    if (inOrder) {
        // The lock is still held exclusively and is not recursive, so a call back into the store
        // would deadlock.
        inOrder(stored);
    }
    return stored;
}

std::shared_ptr<const std::string> MessageStore::find(uint64_t id) const {
    std::shared_lock<std::shared_mutex> lock(mLock);
    // With a last id of 1500 and 1000 slots, 500 is forgotten and 501 is kept. Testing id > mLast
    // first keeps the subtraction from wrapping.
    if (id == 0 || id > mLast || mLast - id >= mRing.size()) {
        return nullptr;
    }
    return mRing[(id - 1) % mRing.size()];
}

std::string MessageStore::list(uint64_t since, size_t limit) const {
    std::shared_lock<std::shared_mutex> lock(mLock);
    if (since >= mLast || limit == 0) {
        return "[]";
    }
    const uint64_t oldest = mLast > mRing.size() ? mLast - mRing.size() + 1 : 1;
    const uint64_t first = std::max(since + 1, oldest);
    // Comparing the distance avoids overflow with a huge limit. With a last id of 1500, 1000
    // slots, since 0 and limit 50, the listing runs from 501 to 550.
    const uint64_t last = mLast - first < limit ? mLast : first + (limit - 1);
    size_t size = 2;
    for (uint64_t id = first; id <= last; ++id) {
        size += mRing[(id - 1) % mRing.size()]->size() + 1;
    }
    std::string out;
    out.reserve(size);
    out.push_back('[');
    for (uint64_t id = first; id <= last; ++id) {
        if (id != first) {
            out.push_back(',');
        }
        out.append(*mRing[(id - 1) % mRing.size()]);
    }
    out.push_back(']');
    return out;
}

uint64_t MessageStore::last_id() const {
    std::shared_lock<std::shared_mutex> lock(mLock);
    return mLast;
}

std::string MessageStore::rfc3339(std::chrono::system_clock::time_point when) {
    const auto millis =
        std::chrono::floor<std::chrono::milliseconds>(when).time_since_epoch().count();
    // Rounds down before 1970 as well: -1 ms becomes second -1 with fraction 999, not second 0
    // with a negative fraction.
    const auto seconds = static_cast<std::time_t>(millis / 1000 - (millis % 1000 < 0 ? 1 : 0));
    const auto fraction = static_cast<int>((millis % 1000 + 1000) % 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
    return text;
}
