#pragma once

#include "framework/application.h"
#include "framework/http_server.h"
#include "framework/websocket_channel.h"
#include "long_poll.h"
#include "message_input.h"
#include "message_store.h"

#include <cstdint>
#include <string>
#include <string_view>

/// A message board: its page at "/", the messages under /api (a listing, each message, posts, a
/// long poll) and the live view on the WebSocket /live, which gets every stored message once, in
/// id order, whichever worker took its post.
class BoardSite : public Application {
public:
    BoardSite();

    /// The framework's error pages, then the board's page, its API, its 404 page and its body
    /// policy: bodies up to MessageInput::kMaxBodyBytes under /api, none elsewhere.
    void setup_routes() override;
    /// Hands the server's WebSocket sessions to the board: /live, with the RFC 6455 replies.
    /// Before the server's initialize().
    void attach(HTTPServer& server);

private:
    /// Everything under /api.
    void api(Request* request);
    void post_message(Request* request);
    void list_messages(Request* request);
    void get_message(Request* request, std::string_view id);
    void wait(Request* request);

    void opened(const net::HttpSession::Ptr& session, const net::HTTPParser& upgrade);
    void received(const net::HttpSession::Ptr& session,
                  net::WebSocketFormat::WebSocketFrameType type, const std::string& payload);
    void closed(const net::HttpSession::Ptr& session);

    /// Stores a post and sends it to every live session, in id order, then to the waiters.
    MessageStore::Stored publish(const MessageInput& input);

    /// Answers `status` with the JSON error {"error": why}.
    static void json_error(Request* request, int status, std::string_view why);
    static void method_not_allowed(Request* request, const std::string& allowed);
    /// Any path that names no file and no route: 404 and a page.
    static void not_found_page(int code, Request* request);

    MessageStore mStore;
    WebSocketChannel mLive;
    LongPoll mWaiters;
};
