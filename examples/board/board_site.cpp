/*
 * Serves a message board over HTTP and WebSocket. HTTP requests under the "api" route are sorted
 * by path and method, and reads are answered from mStore or passed to mWaiters. Posts from both
 * transports are checked by MessageInput and meet in publish(), which stores the message, pushes
 * it to the live sessions and then notifies the waiters. The route and WebSocket handlers hold a
 * bare `this`, so the site has to outlive their use.
 */
#include "board_site.h"

#include "framework/content_types.h"
#include "message_query.h"

#include <optional>

namespace {
constexpr std::string_view kMessages = "/api/messages";
constexpr std::string_view kMessagePrefix = "/api/messages/";
constexpr std::string_view kWait = "/api/wait";
constexpr std::string_view kLive = "/live";
const std::string kJson = "application/json";

// HEAD runs the same handlers as GET, body included; nothing in this class drops the body.
bool isGet(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Makes a view into the caller's string, not a copy. A temporary passed in lasts until the end of
// the full expression, which covers the MessageQuery::from call but nothing after it. An empty
// string stays a present value, distinct from nullopt.
std::optional<std::string_view> viewOf(const std::optional<std::string>& value) {
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
}
} // namespace

// Members are initialised in declaration order, whatever this list says, so the class has to
// declare mStore before mWaiters.
BoardSite::BoardSite() : mWaiters(mStore) {}

void BoardSite::setup_routes() {
    // Runs first so that the assignments below win over entries the base class makes under the
    // same keys.
    Application::setup_routes();
    content_types = web_content_types();
    index_func = [](Request* request) { send_file("/index.html", request); };
    main_route_map["api"] = [this](Request* request) { api(request); };
    error_handler_map[404] = not_found_page;
    // The number in this text is typed by hand, while the limit is MessageInput::kMaxBodyBytes: a
    // change to the constant must be repeated here and in received().
    error_handler_map[413] = [](int code, Request* request) {
        json_error(request, code, "the body is larger than 65536 bytes");
    };
    route_body_policies["api"] = {MessageInput::kMaxBodyBytes, 413};
}

void BoardSite::attach(HTTPServer& server) {
    server.ws_replies = true;
    server.ws_open_handler = [this](const net::HttpSession::Ptr& session,
                                    const net::HTTPParser& upgrade) { opened(session, upgrade); };
    server.ws_handler = [this](const net::HttpSession::Ptr& session,
                               net::WebSocketFormat::WebSocketFrameType type,
                               const std::string& payload) { received(session, type, payload); };
    server.ws_close_handler = [this](const net::HttpSession::Ptr& session, uint16_t) {
        closed(session);
    };
}

void BoardSite::api(Request* request) {
    const std::string& path = request->path();
    const std::string_view method = request->method();
    if (path == kMessages) {
        if (isGet(method)) {
            list_messages(request);
        } else if (method == "POST") {
            post_message(request);
        } else {
            method_not_allowed(request, "GET, POST");
        }
    } else if (path.starts_with(kMessagePrefix)) {
        // "/api/messages/7" passes on "7". A bare trailing slash also lands here, with an empty
        // id.
        if (isGet(method)) {
            get_message(request, std::string_view(path).substr(kMessagePrefix.size()));
        } else {
            method_not_allowed(request, "GET");
        }
    } else if (path == kWait) {
        if (isGet(method)) {
            wait(request);
        } else {
            method_not_allowed(request, "GET");
        }
    } else {
        json_error(request, 404, "no such resource");
    }
}

void BoardSite::post_message(Request* request) {
    const MessageInput input =
        MessageInput::from_body(request->header("Content-Type").value_or(""), request->body());
    if (!input.ok()) {
        json_error(request, input.status, input.error);
        return;
    }
    const MessageStore::Stored stored = publish(input);
    net::HttpResponse& response = *request->response;
    response.setStatus(201);
    response.setContentType(kJson);
    response.addHeadValue("Location", std::string(kMessagePrefix) + std::to_string(stored.id));
    response.setBody(stored.json);
}

void BoardSite::list_messages(Request* request) {
    const MessageQuery query =
        MessageQuery::from(viewOf(request->query("since")), viewOf(request->query("limit")));
    if (!query.ok()) {
        json_error(request, 400, query.error);
        return;
    }
    request->response->setContentType(kJson);
    request->response->setBody(mStore.list(query.since, query.limit));
}

void BoardSite::get_message(Request* request, std::string_view id) {
    const auto number = MessageQuery::number(id);
    // An id that is no number and a number with no message both leave a null pointer, so they
    // share one 404.
    const auto message = number ? mStore.find(*number) : nullptr;
    if (!message) {
        json_error(request, 404, "no such message");
        return;
    }
    request->response->setContentType(kJson);
    request->response->setBody(message);
}

void BoardSite::wait(Request* request) {
    const MessageQuery query =
        MessageQuery::from(viewOf(request->query("since")), viewOf(request->query("limit")));
    if (!query.ok()) {
        json_error(request, 400, query.error);
        return;
    }
    // Writes nothing to the response itself: the request goes to mWaiters, which hears of each new
    // id from publish().
    mWaiters.wait(request, query.since, query.limit);
}

void BoardSite::opened(const net::HttpSession::Ptr& session, const net::HTTPParser& upgrade) {
    if (upgrade.getPath() != kLive) {
        HTTPServer::ws_close(session, 1008, "the live view is /live");
        return;
    }
    mLive.join(session);
}

// A refused frame is answered to its sender alone, and the session stays open. A good post gets no
// direct reply; it goes out through mLive in publish().
void BoardSite::received(const net::HttpSession::Ptr& session,
                         net::WebSocketFormat::WebSocketFrameType type,
                         const std::string& payload) {
    if (type != net::WebSocketFormat::WebSocketFrameType::TEXT_FRAME) {
        HTTPServer::ws_send_text(session, MessageInput::error_json("a post is a JSON text frame"));
        return;
    }
    // Frames do not pass through the route's body policy, so the limit is applied here, before
    // parsing; exactly kMaxBodyBytes is still accepted.
    if (payload.size() > MessageInput::kMaxBodyBytes) {
        HTTPServer::ws_send_text(session,
                                 MessageInput::error_json("the post is larger than 65536 bytes"));
        return;
    }
    const MessageInput input = MessageInput::from_json(payload);
    if (!input.ok()) {
        HTTPServer::ws_send_text(session, MessageInput::error_json(input.error));
        return;
    }
    publish(input);
}

void BoardSite::closed(const net::HttpSession::Ptr& session) { mLive.leave(session); }

MessageStore::Stored BoardSite::publish(const MessageInput& input) {
    MessageStore::Stored stored =
        mStore.add(input.author, input.text, [this](const MessageStore::Stored& message) {
            mLive.publish_text(*message.json);
        });
    // Comes after add() because it needs the new id, and by then the store has taken the message.
    mWaiters.stored(stored.id);
    return stored;
}

void BoardSite::json_error(Request* request, int status, std::string_view why) {
    net::HttpResponse& response = *request->response;
    response.setStatus(status);
    response.setContentType(kJson);
    response.setBody(MessageInput::error_json(why));
    request->finalized = true;
}

void BoardSite::method_not_allowed(Request* request, const std::string& allowed) {
    json_error(request, 405, "the method is not allowed here");
    // HTTP requires Allow on a 405. It is added after json_error has set `finalized`, so that flag
    // must not send the response by itself.
    request->response->addHeadValue("Allow", allowed);
}

void BoardSite::not_found_page(int, Request* request) {
    net::HttpResponse& response = *request->response;
    response.setStatus(404);
    response.setContentType("text/html; charset=utf-8");
    // The links are absolute, so they also work when the missing page was several levels deep, as
    // in /a/b/c.
    response.setBody("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                     "<title>Not found</title><link rel=\"stylesheet\" href=\"/style.css\">"
                     "</head><body><main><h1>Not found</h1><p>Nothing lives here. "
                     "<a href=\"/\">Back to the board</a>.</p></main></body></html>\n");
    request->finalized = true;
}
