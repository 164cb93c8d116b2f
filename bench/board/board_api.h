#pragma once

#include "message_store.h"

#include <optional>
#include <string>
#include <string_view>

/// The board's two endpoints, GET and POST /api/messages, as the board answers them, for the
/// peers that serve them on other HTTP servers: the same store, the same reading of queries and
/// posts, the same statuses and bodies. Each server only carries the answer to the wire.
namespace board_api {

/// What to send: the status, the JSON body (always application/json), and the Location of a
/// stored message (201) or the Allow of a 405, empty when the answer has none.
struct Answer {
    int status = 200;
    std::string body;
    std::string location;
    std::string allow;
};

/// GET (and HEAD) /api/messages with the decoded values of the query parameters since and limit.
Answer list(const MessageStore& store, std::optional<std::string_view> since,
            std::optional<std::string_view> limit);
/// POST /api/messages with its Content-Type value (empty when none) and its body.
Answer post(MessageStore& store, std::string_view contentType, std::string_view body);
/// Any other method on /api/messages.
Answer not_allowed();
/// A query whose escapes the server cannot decode: the board refuses it as a bad since.
Answer bad_query();

} // namespace board_api
