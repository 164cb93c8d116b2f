#pragma once

#include "net/http_request_parser.h"
#include "net/websocket_format.h"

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

    void setHttpCallback(HttpParserCallback callback) { mHttp = std::move(callback); }
    void setWSCallback(WsCallback callback) { mWs = std::move(callback); }
    /// How much of each request's body to keep; none drops every body. A request whose body
    /// passes it reaches the HTTP callback at that point (HTTPParser::bodyTooLarge), and the
    /// connection ends after its answer.
    void setBodyLimit(HTTPParser::BodyLimit limit) { mBodyLimit = std::move(limit); }

    const HttpParserCallback& httpCallback() const { return mHttp; }
    const WsCallback& wsCallback() const { return mWs; }
    const HTTPParser::BodyLimit& bodyLimit() const { return mBodyLimit; }

private:
    HttpParserCallback mHttp;
    WsCallback mWs;
    HTTPParser::BodyLimit mBodyLimit;
};

} // namespace net
