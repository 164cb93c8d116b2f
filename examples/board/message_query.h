#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// Which messages a listing asks for: those above `since`, at most `limit`, read from the values
/// of the query parameters since and limit (decoded; none when absent), and checked. It depends on
/// the standard library alone, so that the same reading serves the board on any HTTP server.
///
/// A value is bad unless it is decimal digits alone that fit in 64 bits: empty, a sign, spaces or
/// anything else are refused. A limit must also lie from 1 to kMaxLimit.
class MessageQuery {
public:
    static constexpr size_t kDefaultLimit = 50;
    static constexpr size_t kMaxLimit = 200;

    static MessageQuery from(std::optional<std::string_view> since,
                             std::optional<std::string_view> limit);
    /// `text` as a number of decimal digits alone that fits in 64 bits; none otherwise.
    static std::optional<uint64_t> number(std::string_view text);

    bool ok() const { return error.empty(); }

    uint64_t since = 0;
    size_t limit = kDefaultLimit;
    /// Why the query is refused (the answer is 400); empty when it is good.
    std::string error;
};
