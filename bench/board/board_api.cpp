/*
 * Turns the already extracted parts of a request into an Answer. Input is first parsed by
 * MessageQuery or MessageInput, and the store is called only when its ok() holds. Refusals go
 * through one helper, so they share the JSON error form.
 */
#include "board_api.h"

#include "message_input.h"
#include "message_query.h"

namespace board_api {

namespace {
Answer error(int status, std::string_view why) {
    Answer answer;
    answer.status = status;
    answer.body = MessageInput::error_json(why);
    return answer;
}
} // namespace

Answer list(const MessageStore& store, std::optional<std::string_view> since,
            std::optional<std::string_view> limit) {
    const MessageQuery query = MessageQuery::from(since, limit);
    if (!query.ok()) {
        return error(400, query.error);
    }
    Answer answer;
    answer.body = store.list(query.since, query.limit);
    return answer;
}

Answer post(MessageStore& store, std::string_view contentType, std::string_view body) {
    const MessageInput input = MessageInput::from_body(contentType, body);
    if (!input.ok()) {
        return error(input.status, input.error);
    }
    const MessageStore::Stored stored = store.add(input.author, input.text);
    Answer answer;
    answer.status = 201;
    // Body and Location come from the same add() result, so they name the same message: id 7 gives
    // /api/messages/7.
    answer.body = *stored.json;
    answer.location = "/api/messages/" + std::to_string(stored.id);
    return answer;
}

Answer not_allowed() {
    Answer answer = error(405, "the method is not allowed here");
    // The helper leaves allow empty, and HTTP requires this header on a 405.
    answer.allow = "GET, POST";
    return answer;
}

Answer bad_query() { return error(400, "since is not a number from 0 up"); }

} // namespace board_api
