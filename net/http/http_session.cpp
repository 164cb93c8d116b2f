#include "net/http/http_session.h"

#include "net/limits.h"
#include "net/loop/event_loop.h"
#include "net/loop/log.h"

#include <exception>
#include <utility>

namespace net {

namespace {
const auto kCloseTooBigFrame = std::make_shared<const std::string>(kCloseTooBig, 4);
/// The opcode bit of the control frames (close, ping, pong).
constexpr uint8_t kControlBit = 0x08;
/// The close status of a close frame that carries none (RFC 6455 7.1.5).
constexpr uint16_t kNoCloseStatus = 1005;
/// What a close frame's reason may hold: a control frame carries 125 bytes, two of them the status.
constexpr size_t kMaxCloseReason = 123;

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
        if (const EventLoop* loop = mTransport->loop()) {
            mLoopHandle = loop->handle();
        }
    }
}

void HttpSession::setHandlers(const HttpSessionHandlers& handlers) {
    mHandlers = handlers;
    mParser.setBodyLimit(handlers.bodyLimit());
}

template <typename Work>
void HttpSession::post(Work work) {
    mLoopHandle->post([self = weak_from_this(), work = std::move(work)]() mutable {
        if (const auto session = self.lock()) {
            work(*session);
        }
    });
}

void HttpSession::start() { settle(Outcome::Opened); }

void HttpSession::settle(Outcome outcome) {
    if (mMode == Mode::Ended) {
        return;
    }
    // Only a connection kept between requests gives way when descriptors run short: never one
    // whose first request may be on its way, whose request is read or answered, nor a WebSocket
    // session.
    mTransport->setIdle(outcome == Outcome::Idle);
    switch (outcome) {
    case Outcome::Opened:
    case Outcome::Idle:
    case Outcome::BodyMoved:
    case Outcome::Awaiting:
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
    case Outcome::Finished:
        // Nothing more is dispatched; responses owed before still go out first.
        mMode = Mode::Ended;
        mTransport->endAfterWrites(outcome == Outcome::Finished ? Transport::Rest::None
                                                                : Transport::Rest::MayFollow);
        tellEnded();
        break;
    }
}

void HttpSession::tellEnded() {
    if (!std::exchange(mOpened, false) || !mHandlers.wsClosed()) {
        return;
    }
    // After what is being handled returns, never within it; the task holds the session.
    const auto tell = [self = shared_from_this()] {
        try {
            self->mHandlers.wsClosed()(self, self->mCloseCode);
        } catch (const std::exception& error) {
            logLine(std::string("WebSocket close callback failed: ") + error.what());
        } catch (...) {
            logLine("WebSocket close callback failed: unknown exception");
        }
    };
    if (!mLoopHandle || !mLoopHandle->post(tell)) {
        tell();
    }
}

HttpSession::Outcome HttpSession::answered(const HttpResponse& response) {
    mAnswered = true;
    if (response.abandoned()) {
        return Outcome::Ended;
    }
    return response.keepsConnection() ? Outcome::Idle
           : mFollowed                ? Outcome::Ended
                                      : Outcome::Finished;
}

void HttpSession::send(const char* data, size_t length, Completion done) {
    if (!onLoopThread()) [[unlikely]] {
        post([bytes = std::string(data, length), done = std::move(done)](
                 HttpSession& self) mutable { self.send(std::move(bytes), std::move(done)); });
        return;
    }
    if (auto transport = mTransportHandle.lock()) {
        transport->write(data, length, std::move(done));
    }
}

void HttpSession::send(std::string&& bytes, Completion done) {
    if (!onLoopThread()) [[unlikely]] {
        post([bytes = std::move(bytes), done = std::move(done)](HttpSession& self) mutable {
            self.send(std::move(bytes), std::move(done));
        });
        return;
    }
    if (auto transport = mTransportHandle.lock()) {
        transport->write(std::move(bytes), std::move(done));
    }
}

void HttpSession::send(std::shared_ptr<const std::string> packet, Completion done) {
    if (!onLoopThread()) [[unlikely]] {
        post([packet = std::move(packet), done = std::move(done)](HttpSession& self) mutable {
            self.send(std::move(packet), std::move(done));
        });
        return;
    }
    if (auto transport = mTransportHandle.lock()) {
        transport->write(std::move(packet), std::move(done));
    }
}

void HttpSession::sendText(std::string_view payload) {
    queueFrame(WebSocketFormat::WebSocketFrameType::TEXT_FRAME, payload);
}

void HttpSession::sendBinary(std::string_view payload) {
    queueFrame(WebSocketFormat::WebSocketFrameType::BINARY_FRAME, payload);
}

void HttpSession::sendFrame(std::shared_ptr<const std::string> frame) {
    if (!onLoopThread()) [[unlikely]] {
        post([frame = std::move(frame)](HttpSession& self) mutable {
            self.sendFrame(std::move(frame));
        });
        return;
    }
    const auto transport = mTransportHandle.lock();
    if (transport && mMode == Mode::WebSocket) {
        transport->write(std::move(frame));
    }
}

void HttpSession::queueFrame(WebSocketFormat::WebSocketFrameType type, std::string_view payload) {
    if (!onLoopThread()) [[unlikely]] {
        post([type, payload = std::string(payload)](HttpSession& self) {
            self.queueFrame(type, payload);
        });
        return;
    }
    const auto transport = mTransportHandle.lock();
    // Frames only on the WebSocket road: never into an HTTP stream, nor after the end.
    if (!transport || mMode != Mode::WebSocket) {
        return;
    }
    if (payload.size() > kCopiedBodyLimit) {
        std::string frame;
        WebSocketFormat::wsFrameBuild(payload.data(), payload.size(), frame, type, true, false);
        transport->write(std::move(frame));
        return;
    }
    // A small frame is built in the worker's scratch buffer and copied into the queue, where the
    // echoes of one read gather into one piece, as pipelined responses do.
    std::string& wire = transport->scratch();
    WebSocketFormat::wsFrameBuild(payload.data(), payload.size(), wire, type, true, false);
    transport->write(wire.data(), wire.size());
}

void HttpSession::close(uint16_t code, std::string_view reason) {
    if (!onLoopThread()) [[unlikely]] {
        post([code, reason = std::string(reason)](HttpSession& self) { self.close(code, reason); });
        return;
    }
    const auto transport = mTransportHandle.lock();
    if (!transport || mMode != Mode::WebSocket) {
        return;
    }
    mCloseCode = code;
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    payload.append(reason.substr(0, kMaxCloseReason));
    queueFrame(WebSocketFormat::WebSocketFrameType::CLOSE_FRAME, payload);
    settle(Outcome::Ended);
}

void HttpSession::send(const HTTPParser& request, HttpResponse&& response, Completion done) {
    const auto transport = mTransportHandle.lock();
    // Once ended (an answer given later to a request whose handler threw), nothing more is sent.
    if (!transport || mMode == Mode::Ended) {
        return;
    }
    if (response.keepsConnection() && !response.hasContentLength()) [[unlikely]] {
        delimit(response);
    }
    // Read before the body is handed over; settled once the response is queued.
    const Outcome after = answered(response);
    if (!response.abandoned()) {
        queue(*transport, request, std::move(response), std::move(done));
    }
    settle(after);
    if (mAwaiting) [[unlikely]] {
        answeredLater(*transport);
    }
}

void HttpSession::delimit(HttpResponse& response) {
    // On a kept connection only the length tells where a response without a body ends: the
    // client would otherwise wait for the end of the stream.
    if (response.statusMayCarryBody()) {
        response.setBody(std::string());
    }
}

void HttpSession::answeredLater(Transport& transport) {
    mAwaiting = false;
    transport.account().shrink(std::exchange(mAwaitingHeld, 0));
    // What followed the request waited for this: it is read again now.
    mParser.releaseMemory();
    if (mMode == Mode::Http) {
        transport.resumeInput();
    }
}

bool HttpSession::awaitAnswer() {
    if (mAnswered || mMode != Mode::Http) {
        // Answered at once after all, or ended: nothing waits.
        mTransport->account().shrink(std::exchange(mAwaitingHeld, 0));
        return false;
    }
    // What follows waits, and the request's fields with it; the idle limit bounds a wait that
    // nobody ends.
    mAwaiting = true;
    settle(Outcome::Awaiting);
    return true;
}

void HttpSession::rejected() {
    // Nothing more can be parsed here, so nothing keeps the connection open, nor its head.
    // The answer tells a balancer in front that the request failed, not the server.
    mParser.releaseMemory();
    const std::string_view answer = rejectionAnswer(mParser.rejection());
    mTransport->write(answer.data(), answer.size());
    settle(Outcome::Ended);
}

void HttpSession::queue(Transport& transport, const HTTPParser& request, HttpResponse&& response,
                        Completion done) {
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

void HttpSession::postShutdown() {
    if (!onLoopThread()) [[unlikely]] {
        post([](HttpSession& self) { self.postShutdown(); });
        return;
    }
    if (const auto transport = mTransportHandle.lock()) {
        settle(Outcome::Ended);
    }
}

void HttpSession::answerLater(size_t held) {
    mLater = true;
    mAwaitingHeld += held;
    mTransport->account().grow(held);
}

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

TcpConnection::Handler::Verdict HttpSession::onData(const char* data, size_t length) {
    size_t used = 0;
    if (mMode == Mode::Http && !mAwaiting) {
        if (mTransport->writeBlocked()) {
            // Backpressure: the rest waits in the buffer until the client reads.
            return {0};
        }
        used = onHttpData(data, length);
    } else if (mMode == Mode::WebSocket) {
        used = onWebSocketData(data, length);
    }
    // Once ended, the rest is dropped.
    return verdict(mMode == Mode::Ended ? length : used);
}

TcpConnection::Handler::Verdict HttpSession::verdict(size_t consumed) const {
    // A message the callback could not take now, no room for the frame, or a request waiting for
    // its answer: the rest waits.
    return {consumed, mMode != Mode::Ended && (mKeptMessage || mWaitsForRoom || mAwaiting)
                          ? Want::Pause
                          : Want::More};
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
    case HTTPParser::Status::Rejected:
        rejected();
        return length;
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
    mLater = false;
    // A body past its limit is left unread: the client goes on sending it.
    mFollowed = progress.consumed < length || mParser.bodyTooLarge();
    if (mHandlers.httpCallback()) {
        guarded([&] { mHandlers.httpCallback()(mParser, shared_from_this()); });
    }
    if (std::exchange(mLater, false) && awaitAnswer()) [[unlikely]] {
        return progress.consumed;
    }
    mParser.releaseMemory();
    if (mParser.bodyTooLarge()) [[unlikely]] {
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
    mOpened = true;
    if (mHandlers.wsConnected()) {
        guarded([&] { mHandlers.wsConnected()(shared_from_this(), mParser); });
    }
    mParser.releaseMemory();
}

bool HttpSession::deliverMessage(WebSocketFormat::WebSocketFrameType type,
                                 const std::string& payload) {
    if (mMode != Mode::WebSocket) {
        return true;
    }
    if (type == WebSocketFormat::WebSocketFrameType::CLOSE_FRAME) {
        mCloseCode = payload.size() >= 2
                         ? static_cast<uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                                 static_cast<unsigned char>(payload[1]))
                         : kNoCloseStatus;
    }
    if (mHandlers.controlReplies() && (static_cast<uint8_t>(type) & kControlBit) != 0) {
        answerControl(type, payload);
        return true;
    }
    if (!mHandlers.wsCallback()) {
        return true;
    }
    const Ptr self = shared_from_this();
    Delivery delivery = Delivery::Taken;
    guarded([&] { delivery = mHandlers.wsCallback()(self, type, payload); });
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

void HttpSession::answerControl(WebSocketFormat::WebSocketFrameType type,
                                const std::string& payload) {
    switch (type) {
    case WebSocketFormat::WebSocketFrameType::PING_FRAME:
        queueFrame(WebSocketFormat::WebSocketFrameType::PONG_FRAME, payload);
        break;
    case WebSocketFormat::WebSocketFrameType::CLOSE_FRAME:
        // The client's status echoed, as RFC 6455 5.5.1 suggests; then the end.
        queueFrame(WebSocketFormat::WebSocketFrameType::CLOSE_FRAME,
                   std::string_view(payload).substr(0, payload.size() >= 2 ? 2 : 0));
        settle(Outcome::Ended);
        break;
    default:
        break;
    }
}

void HttpSession::closed() {
    // The account goes with the connection; the layer above may keep the session longer.
    mParser.setAccount(nullptr);
    mFrames.reset();
    mAwaitingHeld = 0;
    mMode = Mode::Ended;
    tellEnded();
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
