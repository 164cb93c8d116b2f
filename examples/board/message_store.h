#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

/// The board's messages: the last `capacity` stored, ids rising from 1, each kept as the JSON
/// text it is served as, {"id":..,"author":..,"text":..,"time":..}, made once when it is stored,
/// so that a listing only joins strings. Any thread: listings share a lock, a store takes it
/// alone. It depends on nothing but nlohmann/json and the standard library, so that the same store
/// serves the board on any HTTP server.
class MessageStore {
public:
    static constexpr size_t kCapacity = 1000;

    /// A stored message: its id and its JSON text, never changed, shared with whoever serves it.
    struct Stored {
        uint64_t id = 0;
        std::shared_ptr<const std::string> json;
    };

    explicit MessageStore(size_t capacity = kCapacity);

    /// Stores a message from `author` (valid UTF-8 both: anything else is replaced by U+FFFD),
    /// stamped with the time now, as the next id, forgetting the oldest past the capacity.
    /// `inOrder`, when given, runs with the message before the next one can be stored, so what it
    /// does (a broadcast) follows id order; it must not call the store.
    Stored add(std::string_view author, std::string_view text,
               const std::function<void(const Stored&)>& inOrder = nullptr);
    /// The message `id`; none when it was never stored or is forgotten.
    std::shared_ptr<const std::string> find(uint64_t id) const;
    /// A JSON array of the messages with an id above `since`, ascending, at most `limit`.
    std::string list(uint64_t since, size_t limit) const;
    /// The id of the last message stored; 0 before the first.
    uint64_t last_id() const;

    /// `when` in RFC 3339, UTC, with milliseconds: "2027-01-04T10:00:00.000Z".
    static std::string rfc3339(std::chrono::system_clock::time_point when);

private:
    mutable std::shared_mutex mLock;
    /// Message `id` lives at (id - 1) % capacity while it is kept.
    std::vector<std::shared_ptr<const std::string>> mRing;
    uint64_t mLast = 0;
};
