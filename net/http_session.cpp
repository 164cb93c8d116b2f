#include "net/http_session.h"

#include "net/event_loop.h"
#include "net/limits.h"
#include "net/log.h"

#include <exception>

namespace net {

namespace {
const auto kCloseTooBigFrame = std::make_shared<const std::string>(kCloseTooBig, 4);

/// The whole response to a request the parser rejected, after which the connection ends.
std::string_view rejectionAnswer(HTTPParser::Rejection why) {
    switch (why) {
    case HTTPParser::Rejection::HeadTooLarge:
        return "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: Close\r\n"
               "Content-Length: 0\r\n\r\n";
    case HTTPParser::Rejection::NoRoom:
        return "HTTP/1.1 503 Service Unavailable\r\nConnection: Close\r\n"
               "Content-Length: 0\r\n\r\n";
    case HTTPParser::Rejection::None:
    case HTTPParser::Rejection::Malformed:
        break;
    }
    return "HTTP/1.1 400 Bad Request\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n";
}
} // namespace

HttpSession::HttpSession(std::weak_ptr<Transport> transport, const ConnectionOptions& options)
    : mTransportHandle(std::move(transport)), mTransport(mTransportHandle.lock().get()),
      mOptions(options) {
    if (mTransport != nullptr) {
        mParser.setAccount(&mTransport->account());
    }
}

void HttpSession::setHandlers(const HttpSessionHandlers& handlers) {
    mHttpCallback = handlers.httpCallback();
    mWsCallback = handlers.wsCallback();
    mParser.setBodyLimit(handlers.bodyLimit());
}

void HttpSession::start() {
    // A client that connects and never sends a byte is idle too.
    settle(Outcome::Idle);
}

void HttpSession::settle(Outcome outcome) {
    if (mMode == Mode::Ended) {
        return;
    }
    switch (outcome) {
    case Outcome::Idle:
    case Outcome::BodyMoved:
        mTransport->setTimeout(mOptions.idleTimeout);
        break;
    case Outcome::HeadBegan:
        mTransport->setTimeout(mOptions.headerTimeout);
        break;
    case Outcome::Upgraded:
        mMode = Mode::WebSocket;
        // A quiet WebSocket client is legitimate: no deadline from here on.
        if (mHandshaken) {
            mTransport->clearTimeout();
        } else {
            mTransport->setTimeout(mOptions.idleTimeout);
        }
        break;
    case Outcome::FramesMoved:
        if (!mHandshaken) {
            // Without a handshake, a connection that falls silent is held no longer than any
            // other.
            mTransport->setTimeout(mOptions.idleTimeout);
        }
        break;
    case Outcome::Ended:
        // Nothing more is dispatched; responses owed before still go out first.
        mMode = Mode::Ended;
        mTransport->endAfterWrites();
        break;
    }
}

HttpSession::Outcome HttpSession::answered(const HttpResponse& response) {
    mAnswered = true;
    return !response.abandoned() && response.keepsConnection() ? Outcome::Idle : Outcome::Ended;
}

void HttpSession::send(const char* data, size_t length, PacketSendedCallback done) {
    if (auto transport = mTransportHandle.lock()) {
        transport->write(data, length, std::move(done));
    }
}

void HttpSession::send(std::string&& bytes, PacketSendedCallback done) {
    if (auto transport = mTransportHandle.lock()) {
        transport->write(std::move(bytes), std::move(done));
    }
}

void HttpSession::send(std::shared_ptr<const std::string> packet, PacketSendedCallback done) {
    if (auto transport = mTransportHandle.lock()) {
        transport->write(std::move(packet), std::move(done));
    }
}

void HttpSession::sendText(std::string_view payload) {
    const auto transport = mTransportHandle.lock();
    if (!transport) {
        return;
    }
    constexpr auto kText = WebSocketFormat::WebSocketFrameType::TEXT_FRAME;
    if (payload.size() > kCopiedBodyLimit) {
        std::string frame;
        WebSocketFormat::wsFrameBuild(payload.data(), payload.size(), frame, kText, true, false);
        transport->write(std::move(frame));
        return;
    }
    // A small frame is built in the worker's scratch buffer and copied into the queue, where the
    // echoes of one read gather into one piece, as pipelined responses do.
    std::string& wire = transport->scratch();
    WebSocketFormat::wsFrameBuild(payload.data(), payload.size(), wire, kText, true, false);
    transport->write(wire.data(), wire.size());
}

void HttpSession::send(const HTTPParser& request, HttpResponse&& response,
                       PacketSendedCallback done) {
    const auto transport = mTransportHandle.lock();
    if (!transport) {
        return;
    }
    // Read before the body is handed over; settled once the response is queued.
    const Outcome after = answered(response);
    if (!response.abandoned()) {
        queue(*transport, request, std::move(response), std::move(done));
    }
    settle(after);
}

void HttpSession::queue(Transport& transport, const HTTPParser& request, HttpResponse&& response,
                        PacketSendedCallback done) {
    // The head is built in the worker's scratch buffer and copied into the queue, where
    // pipelined responses gather into one piece.
    std::string& wire = transport.scratch();
    wire.clear();
    if (request.isHeadRequest()) {
        // The head a GET would get, Content-Length included, and no body.
        response.appendHead(wire);
        transport.write(wire.data(), wire.size(), std::move(done));
        return;
    }
    const HttpResponse::Body& body = response.body();
    if (!body.shared && !body.file.file && body.bytes.size() <= kCopiedBodyLimit) {
        response.appendHead(wire, true);
        transport.write(wire.data(), wire.size(), std::move(done));
        return;
    }
    response.appendHead(wire);
    transport.write(wire.data(), wire.size());
    HttpResponse::Body taken = std::move(response).takeBody();
    if (taken.shared) {
        transport.write(std::move(taken.shared), std::move(done));
    } else if (taken.file.file) {
        transport.writeFile(std::move(taken.file.file), taken.file.size, std::move(done));
    } else {
        transport.write(std::move(taken.bytes), std::move(done));
    }
}

void HttpSession::postShutdown() { settle(Outcome::Ended); }

template <typename Call>
void HttpSession::guarded(const Call& call) {
    try {
        call();
    } catch (const std::exception& error) {
        logLine("connection " + mTransport->peerName() + " closed: " + error.what());
        settle(Outcome::Ended);
    } catch (...) {
        logLine("connection " + mTransport->peerName() + " closed: unknown exception");
        settle(Outcome::Ended);
    }
}

TcpConnection::Handler::Verdict HttpSession::onData(const char* data, size_t length,
                                                    bool beyondShare) {
    size_t used = 0;
    while (used < length && mMode == Mode::Http) {
        if (mTransport->writeBlocked()) {
            // Backpressure: the rest waits in the buffer until the client reads.
            return {used};
        }
        if (used != 0 && beyondShare) {
            // One request per read beyond the turn's share: the rest is offered again later.
            return {used};
        }
        const size_t taken = onHttpData(data + used, length - used);
        if (taken == 0 && mMode == Mode::Http) {
            return {used};
        }
        used += taken;
    }
    if (used < length && mMode == Mode::WebSocket) {
        used += onWebSocketData(data + used, length - used);
    }
    return verdict(mMode == Mode::Ended ? length : used);
}

TcpConnection::Handler::Verdict HttpSession::verdict(size_t consumed) const {
    if (mMode == Mode::Ended) {
        // The rest is dropped; the connection ends once what is queued is written.
        return {consumed, Want::End};
    }
    // A message the callback could not take now, or no room for the frame: the rest waits.
    return {consumed, mKeptMessage || mWaitsForRoom ? Want::Pause : Want::More};
}

std::span<char> HttpSession::directRoom(size_t most) {
    return mMode == Mode::WebSocket && !mKeptMessage && !mWaitsForRoom ? mFrames->payloadRoom(most)
                                                                       : std::span<char>();
}

TcpConnection::Handler::Verdict HttpSession::directTaken(size_t got) {
    settle(Outcome::FramesMoved);
    afterFrames(mFrames->takeRoom(
        got, [this](WebSocketFormat::WebSocketFrameType type, const std::string& payload) {
            return deliverMessage(type, payload);
        }));
    return verdict(got);
}

size_t HttpSession::onHttpData(const char* data, size_t length) {
    const bool wasIdle = !mParser.isInMessage();
    const auto progress = mParser.tryParse(data, length);
    switch (progress.status) {
    case HTTPParser::Status::Rejected: {
        // Nothing more can be parsed here, so nothing keeps the connection open, nor its head.
        // The answer tells a balancer in front that the request failed, not the server.
        mParser.releaseMemory();
        const std::string_view answer = rejectionAnswer(mParser.rejection());
        mTransport->write(answer.data(), answer.size());
        settle(Outcome::Ended);
        return length;
    }
    case HTTPParser::Status::NeedMore:
        if (mParser.takeContinue()) {
            // The client holds its body back until it hears this (curl for a second).
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            mTransport->write(kContinue.data(), kContinue.size());
        }
        if (!mParser.isReadingHeaders()) {
            settle(Outcome::BodyMoved);
        } else if (wasIdle) {
            settle(Outcome::HeadBegan);
        }
        return progress.consumed;
    case HTTPParser::Status::Complete:
        break;
    }

    if (mParser.isUpgrade()) {
        startWebSocket();
        return progress.consumed;
    }
    mAnswered = false;
    if (mHttpCallback) {
        guarded([&] { mHttpCallback(mParser, shared_from_this()); });
    }
    mParser.releaseMemory();
    if (mParser.bodyTooLarge()) {
        // The rest of its body is never read: nothing after it can be.
        settle(Outcome::Ended);
    } else if (!mAnswered) {
        // Nothing was sent that says the connection ends.
        settle(Outcome::Idle);
    }
    return mMode == Mode::Ended ? length : progress.consumed;
}

void HttpSession::startWebSocket() {
    mFrames =
        std::make_unique<WebSocketReader>(mOptions.maxWebSocketMessage, mTransport->account());
    if (const auto key = mParser.getHeader("Sec-WebSocket-Key")) {
        std::string response =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
            "Upgrade\r\nSec-WebSocket-Accept: ";
        response.append(WebSocketFormat::wsHandshakeAccept(*key)).append("\r\n\r\n");
        mTransport->write(std::move(response));
        mHandshaken = true;
    }
    settle(Outcome::Upgraded);
    mParser.releaseMemory();
}

bool HttpSession::deliverMessage(WebSocketFormat::WebSocketFrameType type,
                                 const std::string& payload) {
    if (!mWsCallback || mMode != Mode::WebSocket) {
        return true;
    }
    const Ptr self = shared_from_this();
    Delivery delivery = Delivery::Taken;
    guarded([&] { delivery = mWsCallback(self, type, payload); });
    return delivery == Delivery::Taken || mMode != Mode::WebSocket;
}

size_t HttpSession::onWebSocketData(const char* data, size_t length) {
    settle(Outcome::FramesMoved);
    const auto progress = mFrames->feed(
        data, length, [this](WebSocketFormat::WebSocketFrameType type, const std::string& payload) {
            return deliverMessage(type, payload);
        });
    afterFrames(progress);
    return progress.consumed;
}

void HttpSession::afterFrames(const WebSocketReader::Progress& progress) {
    if (progress.tooLarge && mMode == Mode::WebSocket) {
        mTransport->write(kCloseTooBigFrame);
        settle(Outcome::Ended);
    }
    mKeptMessage = progress.kept;
    mWaitsForRoom = progress.waits && mMode == Mode::WebSocket;
    if (mWaitsForRoom) {
        mTransport->awaitRoom();
    }
}

void HttpSession::closed() {
    // The account goes with the connection; the layer above may keep the session longer.
    mParser.setAccount(nullptr);
    mFrames.reset();
}

void HttpSession::offerKeptMessage() {
    if (mMode != Mode::WebSocket || !mKeptMessage) {
        return;
    }
    onWebSocketData(nullptr, 0);
    if (mMode != Mode::Ended && !mKeptMessage) {
        mTransport->resumeInput();
    }
}

} // namespace net
