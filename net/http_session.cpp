#include "net/http_session.h"

#include "net/http_session_handlers.h"
#include "net/limits.h"

namespace net {

namespace {
// A close frame with status 1009, "message too big".
const auto kCloseTooBig = std::make_shared<const std::string>("\x88\x02\x03\xF1", 4);
} // namespace

HttpSession::HttpSession(const TcpConnection::Ptr& connection, size_t maxFrameSize)
    : mConnection(connection), mWorkerConnection(connection.get()), mMaxFrameSize(maxFrameSize) {}

void HttpSession::setHandlers(const HttpSessionHandlers& handlers) {
    mHttpCallback = handlers.httpCallback();
    mWsCallback = handlers.wsCallback();
}

void HttpSession::send(const char* data, size_t length, PacketSendedCallback done) {
    if (auto connection = mConnection.lock()) {
        connection->send(data, length, std::move(done));
    }
}

void HttpSession::send(std::string&& bytes, PacketSendedCallback done) {
    if (auto connection = mConnection.lock()) {
        connection->send(std::move(bytes), std::move(done));
    }
}

void HttpSession::send(std::shared_ptr<const std::string> packet, PacketSendedCallback done) {
    if (auto connection = mConnection.lock()) {
        connection->send(std::move(packet), std::move(done));
    }
}

void HttpSession::postShutdown() {
    if (auto connection = mConnection.lock()) {
        connection->postShutdown();
    }
}

size_t HttpSession::onData(const char* data, size_t length) {
    size_t used = 0;
    while (used < length && mWorkerConnection->isOpen()) {
        switch (mMode) {
        case Mode::Http: {
            if (mWorkerConnection->isWriteBlocked()) {
                // Backpressure: the rest waits in the buffer until the client reads.
                return used;
            }
            const size_t taken = onHttpData(data + used, length - used);
            if (taken == 0) {
                return used;
            }
            used += taken;
            break;
        }
        case Mode::WebSocket:
            return used + onWebSocketData(data + used, length - used);
        case Mode::Closing:
            return length;
        }
    }
    return used;
}

size_t HttpSession::onHttpData(const char* data, size_t length) {
    const bool wasIdle = !mParser.isInMessage();
    const auto progress = mParser.tryParse(data, length);
    switch (progress.status) {
    case HTTPParser::Status::Rejected: {
        // Nothing more can be parsed on this connection, so nothing keeps it open. Requests
        // pipelined before this one are still owed their responses: close once those are out
        // (at once when none are queued). The connection outlives its own completions.
        mMode = Mode::Closing;
        TcpConnection* connection = mWorkerConnection;
        mWorkerConnection->send(std::string(), [connection] { connection->close(); });
        return length;
    }
    case HTTPParser::Status::NeedMore: {
        if (mParser.isReadingHeaders()) {
            if (wasIdle) {
                mWorkerConnection->setTimeout(kHeaderTimeout);
            }
        } else {
            mWorkerConnection->setTimeout(kIdleTimeout);
        }
        return progress.consumed;
    }
    case HTTPParser::Status::Complete:
        break;
    }

    if (mParser.isUpgrade()) {
        startWebSocket();
        return progress.consumed;
    }
    if (mHttpCallback) {
        mHttpCallback(mParser, shared_from_this());
    }
    if (!mParser.isKeepAlive()) {
        // The response closes the connection: later requests are not answered.
        mMode = Mode::Closing;
    }
    mWorkerConnection->setTimeout(kIdleTimeout);
    return progress.consumed;
}

void HttpSession::startWebSocket() {
    mMode = Mode::WebSocket;
    mFrames = std::make_unique<WebSocketReader>(mMaxFrameSize, kMaxWebSocketMessage);
    // A quiet WebSocket client is legitimate: no deadline from here on.
    mWorkerConnection->clearTimeout();
    if (const auto key = mParser.getHeader("Sec-WebSocket-Key")) {
        std::string response =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
            "Upgrade\r\nSec-WebSocket-Accept: ";
        response.append(WebSocketFormat::wsHandshakeAccept(*key)).append("\r\n\r\n");
        mWorkerConnection->send(std::move(response));
    }
}

size_t HttpSession::onWebSocketData(const char* data, size_t length) {
    const Ptr self = shared_from_this();
    const auto progress = mFrames->feed(
        data, length,
        [this, &self](WebSocketFormat::WebSocketFrameType type, const std::string& payload) {
            if (mWsCallback) {
                mWsCallback(self, type, payload);
            }
        });
    if (progress.tooLarge) {
        mMode = Mode::Closing;
        mWorkerConnection->send(kCloseTooBig);
        mWorkerConnection->postShutdown();
        return length;
    }
    return progress.consumed;
}

} // namespace net
