#pragma once

#include "net/http/http_request_parser.h"
#include "net/websocket/websocket_format.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace net {

class HttpSession;

/// The callbacks that a session-entry function installs on a new HTTP session. Copies share one
/// record until one of them is changed.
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

    void setHttpCallback(HttpParserCallback callback) { own().http = std::move(callback); }
    void setWSCallback(WsCallback callback) { own().ws = std::move(callback); }
    /// How much of each request's body to keep; none drops every body. A request whose body
    /// passes it reaches the HTTP callback at that point (HTTPParser::bodyTooLarge), and the
    /// connection ends after its answer.
    void setBodyLimit(HTTPParser::BodyLimit limit) { own().bodyLimit = limit; }
    void setWSConnected(WsConnected callback) { own().wsConnected = std::move(callback); }
    void setWSClosed(WsClosed callback) { own().wsClosed = std::move(callback); }
    /// With `on`, control frames are answered as RFC 6455 asks and not delivered as messages: a
    /// ping gets a pong with its payload, a close gets a close with its status and ends the
    /// connection, a pong gets nothing. Off, every frame is a message of its own type.
    void setControlReplies(bool on) { own().controlReplies = on; }

    const HttpParserCallback& httpCallback() const { return callbacks().http; }
    const WsCallback& wsCallback() const { return callbacks().ws; }
    HTTPParser::BodyLimit bodyLimit() const { return callbacks().bodyLimit; }
    const WsConnected& wsConnected() const { return callbacks().wsConnected; }
    const WsClosed& wsClosed() const { return callbacks().wsClosed; }
    bool controlReplies() const { return callbacks().controlReplies; }

private:
    struct Callbacks {
        HttpParserCallback http;
        WsCallback ws;
        HTTPParser::BodyLimit bodyLimit = nullptr;
        WsConnected wsConnected;
        WsClosed wsClosed;
        bool controlReplies = false;
    };

    const Callbacks& callbacks() const {
        static const Callbacks kNone;
        return mCallbacks ? *mCallbacks : kNone;
    }
    /// The record to change, a copy of its own where copies shared it.
    Callbacks& own() {
        if (!mCallbacks) {
            mCallbacks = std::make_shared<Callbacks>();
        } else if (mCallbacks.use_count() > 1) {
            mCallbacks = std::make_shared<Callbacks>(*mCallbacks);
        }
        return *mCallbacks;
    }

    /// Shared by copies, so that every session of a server holds one pointer, not a record of
    /// callbacks each.
    std::shared_ptr<Callbacks> mCallbacks;
};

} // namespace net
