/*
 * Reads the two optional listing parameters through one strict digit parser. The since value is
 * judged before limit and the first bad one ends the reading, so error names a single reason; an
 * absent parameter keeps its default.
 */
#include "message_query.h"

#include <algorithm>
#include <charconv>

MessageQuery MessageQuery::from(std::optional<std::string_view> since,
                                std::optional<std::string_view> limit) {
    MessageQuery query;
    if (since) {
        const auto value = number(*since);
        if (!value) {
            query.error = "since is not a number from 0 up";
            return query;
        }
        query.since = *value;
    }
    if (limit) {
        const auto value = number(*limit);
        if (!value || *value == 0 || *value > kMaxLimit) {
            query.error = "limit is not a number from 1 to 200";
            return query;
        }
        // At most kMaxLimit by now, so the cast loses nothing.
        query.limit = static_cast<size_t>(*value);
    }
    return query;
}

std::optional<uint64_t> MessageQuery::number(std::string_view text) {
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still overflow: 18446744073709551616, one past the 64-bit maximum, is
    // refused here.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}
