#pragma once

#include "net/http_request_parser.h"
#include "net/websocket_format.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace net {

class HttpSession;

/// The callbacks that a session-entry function installs on a new HTTP session.
class HttpSessionHandlers {
public:
    using SessionPtr = std::shared_ptr<HttpSession>;
    /// A parsed request and the session it arrived on.
    using HttpParserCallback = std::function<void(const HTTPParser&, const SessionPtr&)>;
    /// What the WebSocket callback did with a message.
    enum class Delivery {
        Taken,
        Later, ///< not now: the session keeps it, and takes no input until it is offered again
    };
    /// A whole WebSocket message, with the type of its first frame.
    using WsCallback = std::function<Delivery(
        const SessionPtr&, WebSocketFormat::WebSocketFrameType, const std::string& payload)>;
    /// A WebSocket session began: its upgrade request, readable during the call. What the
    /// callback sends follows the handshake.
    using WsConnected = std::function<void(const SessionPtr&, const HTTPParser& upgrade)>;
    /// A WebSocket session ended, once: the status of the close frame that ended it (the
    /// client's, or the one the site sent), 1005 for one without a status, 1006 when the
    /// connection ended without one.
    using WsClosed = std::function<void(const SessionPtr&, uint16_t code)>;

    void setHttpCallback(HttpParserCallback callback) { mHttp = std::move(callback); }
    void setWSCallback(WsCallback callback) { mWs = std::move(callback); }
    /// How much of each request's body to keep; none drops every body. A request whose body
    /// passes it reaches the HTTP callback at that point (HTTPParser::bodyTooLarge), and the
    /// connection ends after its answer.
    void setBodyLimit(HTTPParser::BodyLimit limit) { mBodyLimit = std::move(limit); }
    void setWSConnected(WsConnected callback) { mWsConnected = std::move(callback); }
    void setWSClosed(WsClosed callback) { mWsClosed = std::move(callback); }
    /// With `on`, control frames are answered as RFC 6455 asks and not delivered as messages: a
    /// ping gets a pong with its payload, a close gets a close with its status and ends the
    /// connection, a pong gets nothing. Off, every frame is a message of its own type.
    void setControlReplies(bool on) { mControlReplies = on; }

    const HttpParserCallback& httpCallback() const { return mHttp; }
    const WsCallback& wsCallback() const { return mWs; }
    const HTTPParser::BodyLimit& bodyLimit() const { return mBodyLimit; }
    const WsConnected& wsConnected() const { return mWsConnected; }
    const WsClosed& wsClosed() const { return mWsClosed; }
    bool controlReplies() const { return mControlReplies; }

private:
    HttpParserCallback mHttp;
    WsCallback mWs;
    HTTPParser::BodyLimit mBodyLimit;
    WsConnected mWsConnected;
    WsClosed mWsClosed;
    bool mControlReplies = false;
};

} // namespace net
