#include "net/http_session.h"

#include "net/http_session_handlers.h"
#include "net/limits.h"
#include "net/log.h"

#include <exception>

namespace net {

namespace {
const auto kCloseTooBigFrame = std::make_shared<const std::string>(kCloseTooBig, 4);
} // namespace

HttpSession::HttpSession(std::weak_ptr<Transport> transport, const ConnectionOptions& options)
    : mTransport(std::move(transport)), mWorker(mTransport.lock().get()), mOptions(options) {}

void HttpSession::setHandlers(const HttpSessionHandlers& handlers) {
    mHttpCallback = handlers.httpCallback();
    mWsCallback = handlers.wsCallback();
}

void HttpSession::start() {
    // A client that connects and never sends a byte is idle too.
    mWorker->setTimeout(mOptions.idleTimeout);
}

void HttpSession::send(const char* data, size_t length, PacketSendedCallback done) {
    if (auto transport = mTransport.lock()) {
        transport->write(data, length, std::move(done));
    }
}

void HttpSession::send(std::string&& bytes, PacketSendedCallback done) {
    if (auto transport = mTransport.lock()) {
        transport->write(std::move(bytes), std::move(done));
    }
}

void HttpSession::send(std::shared_ptr<const std::string> packet, PacketSendedCallback done) {
    if (auto transport = mTransport.lock()) {
        transport->write(std::move(packet), std::move(done));
    }
}

void HttpSession::send(HttpResponse& response, PacketSendedCallback done) {
    const auto transport = mTransport.lock();
    if (!transport) {
        return;
    }
    // The head is built in the worker's scratch buffer and copied into the queue, where
    // pipelined responses gather into one piece. The setBody forms leave one kind of body.
    std::string& wire = transport->scratch();
    wire.clear();
    response.appendHead(wire);
    if (mParser.isHeadRequest()) {
        // The head a GET would get, Content-Length included, and no body.
        transport->write(wire.data(), wire.size(), std::move(done));
    } else if (response.mSharedBody) {
        transport->write(wire.data(), wire.size());
        transport->write(std::move(response.mSharedBody), std::move(done));
    } else if (response.mFileBody.file) {
        transport->write(wire.data(), wire.size());
        transport->writeFile(std::move(response.mFileBody.file), response.mFileBody.size,
                             std::move(done));
    } else if (response.mBody.size() > kCopiedBodyLimit) {
        transport->write(wire.data(), wire.size());
        transport->write(std::move(response.mBody), std::move(done));
    } else {
        wire.append(response.mBody);
        transport->write(wire.data(), wire.size(), std::move(done));
    }
}

void HttpSession::postShutdown() {
    if (auto transport = mTransport.lock()) {
        transport->endAfterWrites();
    }
}

void HttpSession::end() {
    mMode = Mode::Ended;
    mWorker->endAfterWrites();
}

template <typename Call>
void HttpSession::guarded(const Call& call) {
    try {
        call();
    } catch (const std::exception& error) {
        logLine("connection " + mWorker->peerName() + " closed: " + error.what());
        end();
    } catch (...) {
        logLine("connection " + mWorker->peerName() + " closed: unknown exception");
        end();
    }
}

size_t HttpSession::onData(const char* data, size_t length) {
    size_t used = 0;
    while (used < length) {
        switch (mMode) {
        case Mode::Http: {
            if (mWorker->writeBlocked()) {
                // Backpressure: the rest waits in the buffer until the client reads.
                return used;
            }
            const size_t taken = onHttpData(data + used, length - used);
            if (mMode == Mode::Ended) {
                return length;
            }
            if (taken == 0) {
                return used;
            }
            used += taken;
            break;
        }
        case Mode::WebSocket:
            return used + onWebSocketData(data + used, length - used);
        case Mode::Ended:
            return length;
        }
    }
    return used;
}

size_t HttpSession::onHttpData(const char* data, size_t length) {
    const bool wasIdle = !mParser.isInMessage();
    const auto progress = mParser.tryParse(data, length);
    switch (progress.status) {
    case HTTPParser::Status::Rejected:
        // Nothing more can be parsed here, so nothing keeps the connection open; responses
        // owed to requests pipelined before this one still go out first.
        end();
        return length;
    case HTTPParser::Status::NeedMore:
        if (mParser.takeContinue()) {
            // The client holds its body back until it hears this (curl for a second).
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            mWorker->write(kContinue.data(), kContinue.size());
        }
        if (!mParser.isReadingHeaders()) {
            mWorker->setTimeout(mOptions.idleTimeout);
        } else if (wasIdle) {
            mWorker->setTimeout(mOptions.headerTimeout);
        }
        return progress.consumed;
    case HTTPParser::Status::Complete:
        break;
    }

    if (mParser.isUpgrade()) {
        startWebSocket();
        return progress.consumed;
    }
    if (mHttpCallback) {
        guarded([&] { mHttpCallback(mParser, shared_from_this()); });
    }
    mParser.releaseMemory();
    if (mMode == Mode::Ended) {
        return length;
    }
    if (!mParser.isKeepAlive()) {
        // The response said Close: later requests are not answered.
        end();
        return length;
    }
    mWorker->setTimeout(mOptions.idleTimeout);
    return progress.consumed;
}

void HttpSession::startWebSocket() {
    mMode = Mode::WebSocket;
    mFrames =
        std::make_unique<WebSocketReader>(mOptions.maxRecvBufferSize, mOptions.maxWebSocketMessage);
    if (const auto key = mParser.getHeader("Sec-WebSocket-Key")) {
        std::string response =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
            "Upgrade\r\nSec-WebSocket-Accept: ";
        response.append(WebSocketFormat::wsHandshakeAccept(*key)).append("\r\n\r\n");
        mWorker->write(std::move(response));
        mHandshaken = true;
        // A quiet WebSocket client is legitimate: no deadline from here on.
        mWorker->clearTimeout();
    } else {
        mWorker->setTimeout(mOptions.idleTimeout);
    }
    mParser.releaseMemory();
}

size_t HttpSession::onWebSocketData(const char* data, size_t length) {
    if (!mHandshaken) {
        // Without a handshake, a connection that falls silent is held no longer than any other.
        mWorker->setTimeout(mOptions.idleTimeout);
    }
    const Ptr self = shared_from_this();
    const auto progress = mFrames->feed(
        data, length, [&](WebSocketFormat::WebSocketFrameType type, const std::string& payload) {
            if (mWsCallback && mMode == Mode::WebSocket) {
                guarded([&] { mWsCallback(self, type, payload); });
            }
        });
    if (mMode == Mode::Ended) {
        return length;
    }
    if (progress.tooLarge) {
        mWorker->write(kCloseTooBigFrame);
        end();
        return length;
    }
    return progress.consumed;
}

} // namespace net
