#pragma once

#include "net/http/http_request_parser.h"
#include "net/http/http_response.h"
#include "net/http/http_session_handlers.h"
#include "net/stream/connection_options.h"
#include "net/stream/tcp_connection.h"
#include "net/stream/transport.h"
#include "net/websocket/websocket_format.h"
#include "net/websocket/websocket_reader.h"

#include <functional>
#include <memory>
#include <string>

namespace net {

/// HTTP/1.1 and, after an upgrade, WebSocket over one connection. Parses requests, answers the
/// WebSocket handshake, takes frames, and hands each request or message to its callback on the
/// connection's worker thread. Also the handle through which responses and frames are sent: one
/// that is safe to keep. What is sent from another thread is posted to the worker, in the order
/// sent, and what is sent after the connection closed is dropped.
///
/// Whether the connection goes on is decided in one place, settle(), from what was sent: after a
/// response whose Connection header is not exactly "Keep-Alive" (or an abandoned one, a request
/// the parser rejects, a refused frame, a callback that throws) nothing more is dispatched, and
/// the session tells its connection to end once its queue is written. A request answered later
/// (answerLater) holds back what follows it until its response is sent.
class HttpSession : public TcpConnection::Handler,
                    public std::enable_shared_from_this<HttpSession> {
public:
    using Ptr = std::shared_ptr<HttpSession>;
    using HttpParserCallback = HttpSessionHandlers::HttpParserCallback;
    using WsCallback = HttpSessionHandlers::WsCallback;
    using Delivery = HttpSessionHandlers::Delivery;
    using Completion = Transport::Completion;

    /// Speaks over `transport`, bounded by `options` (which must outlive the session).
    HttpSession(std::weak_ptr<Transport> transport, const ConnectionOptions& options);

    void setHandlers(const HttpSessionHandlers& handlers);
    /// Starts the clock on a connection that has sent nothing yet.
    void start();

    // Any thread: called elsewhere than on the connection's worker, each of these is posted
    // there; once the connection has closed, each does nothing.

    /// Queues a copy of the bytes; `done` runs on the worker once they are all handed to the
    /// socket.
    void send(const char* data, size_t length, Completion done = nullptr);
    /// Queues the bytes without a copy.
    void send(std::string&& bytes, Completion done = nullptr);
    /// Queues a shared buffer without a copy (one frame for many sessions); one that only the
    /// queue holds (an echo) is charged to the connection's account until it is written.
    void send(std::shared_ptr<const std::string> packet, Completion done = nullptr);
    /// Queues `payload` as one final, unmasked WebSocket text frame; nothing before the upgrade
    /// or after the session's end.
    void sendText(std::string_view payload);
    /// The same as a binary frame.
    void sendBinary(std::string_view payload);
    /// Queues a whole frame built already, shared and never copied (one frame for many
    /// sessions); on the WebSocket road only.
    void sendFrame(std::shared_ptr<const std::string> frame);
    /// Sends a WebSocket close frame with `code` and `reason` (cut to the 123 bytes a control
    /// frame holds), then ends the connection; no message is delivered after it.
    void close(uint16_t code, std::string_view reason = {});
    /// Ends the connection once everything queued is written (the sending side is shut, then
    /// the connection closes when the client closes its side).
    void postShutdown();

    // On the connection's worker only.

    /// Answers `request` with `response`, whose body it takes: the head, then the body (copied
    /// behind the head when small, else queued as it is or streamed from its file), or the head
    /// alone when `request` is a HEAD request. The answer to a request left for later lets what
    /// follows it be read again.
    void send(const HTTPParser& request, HttpResponse&& response, Completion done = nullptr);
    /// Called by the HTTP callback that will answer its request after it returned: nothing
    /// after the request is read until send() answers it, the request's fields stay readable,
    /// and `held` bytes are charged to the connection's account meanwhile. The idle limit runs.
    void answerLater(size_t held);
    /// What is sent after this waits until `gate` opens.
    void sendAfter(const std::shared_ptr<OutputGate>& gate) {
        if (auto transport = mTransportHandle.lock()) {
            transport->writeGate(gate);
        }
    }
    /// What reaches the connection's worker from any thread while it lives; nullptr for a
    /// session without a loop (a test's).
    const std::shared_ptr<LoopHandle>& loop() const { return mLoopHandle; }
    /// Offers the message the WebSocket callback left for later again and, once it is taken,
    /// lets input flow.
    void offerKeptMessage();

    Verdict onData(const char* data, size_t length) override;
    std::span<char> directRoom(size_t most) override;
    Verdict directTaken(size_t got) override;
    void closed() override;

private:
    enum class Mode {
        Http,
        WebSocket,
        Ended, ///< nothing more is dispatched
    };

    /// What a step of the session came to, which settle() turns into its mode and deadline.
    enum class Outcome {
        Opened,      ///< nothing came yet: the idle limit, as for a client that never sends
        Idle,        ///< kept between requests: the idle limit
        HeadBegan,   ///< a request's head began: the header limit, from its first byte
        BodyMoved,   ///< part of a body came: the idle limit, from now
        Awaiting,    ///< the request is to be answered later: the idle limit, from now
        Upgraded,    ///< WebSocket from here: no limit once handshaken, else the idle limit
        FramesMoved, ///< WebSocket input came: the idle limit again, without a handshake
        Ended,       ///< nothing more is dispatched; the connection ends after what it owes
        /// Ended by the answer to a whole request with nothing behind it: the client has
        /// nothing more to send, so the connection need not wait for its end.
        Finished,
    };

    /// The one place the mode and the deadline change; once ended, nothing does.
    void settle(Outcome outcome);
    /// Tells the WebSocket close callback, once, that the session ended.
    void tellEnded();
    // What is rare on the request road, kept out of its way.
    /// Answers a request the parser rejected, and ends.
    [[gnu::cold]] void rejected();
    /// After a callback that said it answers later: true when the request now waits for it.
    [[gnu::cold]] bool awaitAnswer();
    /// The answer to a request left for later was sent.
    [[gnu::cold]] void answeredLater(Transport& transport);
    /// Gives a kept response without a body its length of zero.
    [[gnu::cold]] void delimit(HttpResponse& response);
    /// What answering with `response` comes to: its Connection header (or its being abandoned)
    /// says whether the connection goes on, so what is sent and what is done cannot disagree.
    Outcome answered(const HttpResponse& response);
    /// Queues the head and the body of `response`.
    void queue(Transport& transport, const HTTPParser& request, HttpResponse&& response,
               Completion done);

    size_t onHttpData(const char* data, size_t length);
    size_t onWebSocketData(const char* data, size_t length);
    /// After the reader took input: the refusal, or a message kept back.
    void afterFrames(const WebSocketReader::Progress& progress);
    Verdict verdict(size_t consumed) const;
    void startWebSocket();
    /// Hands a message to the WebSocket callback; false when it is to be offered again later.
    bool deliverMessage(WebSocketFormat::WebSocketFrameType type, const std::string& payload);
    /// With control replies on: the answer RFC 6455 asks for a control frame.
    void answerControl(WebSocketFormat::WebSocketFrameType type, const std::string& payload);
    /// Queues one frame of `type` carrying `payload`, on the WebSocket road only.
    void queueFrame(WebSocketFormat::WebSocketFrameType type, std::string_view payload);
    /// True where the connection's state may be touched: its worker's thread.
    bool onLoopThread() const { return !mLoopHandle || mLoopHandle->onLoopThread(); }
    /// Runs `work` with this session on its worker later, unless the session is gone by then.
    template <typename Work>
    [[gnu::cold]] void post(Work work);
    /// Runs a callback of the layer above; what it throws costs this connection only.
    template <typename Call>
    void guarded(const Call& call);

    /// The connection under the session, for the sends of the layer above, which may hold the
    /// session past its connection.
    std::weak_ptr<Transport> mTransportHandle;
    /// The same, for what the session does while its connection calls it: the connection owns
    /// the session, so it is alive then.
    Transport* mTransport;
    std::shared_ptr<LoopHandle> mLoopHandle;
    const ConnectionOptions& mOptions;
    HTTPParser mParser;
    /// Made at the upgrade: an HTTP connection does not carry it.
    std::unique_ptr<WebSocketReader> mFrames;
    /// One record shared by every session of the server.
    HttpSessionHandlers mHandlers;
    Mode mMode = Mode::Http;
    /// Bytes came behind the request being answered: a client that pipelines may send more.
    bool mFollowed = false;
    /// The status of the close frame that ended the session: 1005 without one, 1006 while none
    /// came.
    uint16_t mCloseCode = 1006;
    /// What a request answered later holds, charged to the account until it is answered.
    size_t mAwaitingHeld = 0;
    /// The WebSocket callbacks know of this session and not yet of its end.
    bool mOpened = false;
    /// The request being dispatched is to be answered later.
    bool mLater = false;
    /// A request is waiting for its answer: nothing after it is taken.
    bool mAwaiting = false;
    /// An upgrade without a key gets no handshake, and the idle limit still applies to it.
    bool mHandshaken = false;
    /// The request being dispatched got a response.
    bool mAnswered = false;
    /// The reader keeps a message the callback did not take; input waits for offerKeptMessage().
    bool mKeptMessage = false;
    /// The account had no room for the frame being read; input waits until it has.
    bool mWaitsForRoom = false;
};

} // namespace net
