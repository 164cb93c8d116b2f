#pragma once

#include "framework/request.h"
#include "net/http/http_listener_builder.h"
#include "net/http/http_request_parser.h"
#include "net/http/http_session.h"
#include "net/loop/tcp_service.h"
#include "net/websocket/websocket_format.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

/// Why the server could not start, as one line: "listen error of:98" for a port in use.
class ServerStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Takes one whole WebSocket message: the session it came on, the type of its first frame, its
/// payload. Runs on the connection's worker; may send on the session (ws_send_text).
using WebSocketHandler = std::function<void(const net::HttpSession::Ptr& session,
                                            net::WebSocketFormat::WebSocketFrameType opcode,
                                            const std::string& payload)>;
/// A WebSocket session began, after its handshake: the session and its upgrade request (path,
/// fields), readable during the call. Runs on the session's worker; what it sends follows the
/// handshake.
using WebSocketOpenHandler = net::HttpSessionHandlers::WsConnected;
/// A WebSocket session ended, once: the status of the close frame that ended it (the client's or
/// the site's), 1005 for a close without one, 1006 when the connection ended without. Runs on the
/// session's worker, after what ended it (on the thread that deletes the server, for those still
/// open then); nothing sent on the session after it reaches the client.
using WebSocketCloseHandler = net::HttpSessionHandlers::WsClosed;

class Worker;

/// The HTTP server: worker event loops and one listener whose sessions hand each request to the
/// application and each WebSocket message to its handler, the traced echo unless a site set one.
class HTTPServer {
public:
    HTTPServer();
    /// Stops the listener, then the workers.
    virtual ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    /// Hook run first by initialize(); may set port and threads.
    virtual void configure();
    /// Starts the workers and the listener; does nothing once done. Throws ServerStartError when
    /// the port cannot be listened on.
    virtual void initialize();
    /// Returns once a key is pressed on the console.
    void main_loop();

    /// Makes the process fit to serve many clients; the entry point calls it first, before it
    /// opens anything. Fills closed standard descriptors with /dev/null (else a worker's epoll
    /// descriptor would take the number of standard output), raises the descriptor limit to the
    /// hard one, and fixes the allocator's mapping threshold so that the memory of a burst is
    /// given back.
    static void prepare_process();

    /// The port the listener bound: `port`, or the one the system chose for port 0.
    int bound_port() const;

    /// Dispatches one request to the application.
    static void http_callback_handler(Request* request);
    /// Completes one parsed request: dispatch, then send_response unless a handler deferred it.
    static void httpEnterCallbackDefault(const net::HTTPParser& httpParser,
                                         const net::HttpSession::Ptr& session);
    /// Sends the request's response on its session with the "Connection" header the server sets:
    /// "Keep-Alive" exactly when the request's was, else "Close". On the session's worker.
    static void send_response(Request& request);
    /// Traces one WebSocket message and echoes it as a text frame once its lines are written;
    /// Later while the trace holds all that may wait.
    static net::HttpSessionHandlers::Delivery
    wsEnterCallbackDefault(const net::HttpSession::Ptr& httpSession,
                           net::WebSocketFormat::WebSocketFrameType opcode,
                           const std::string& payload);
    /// Sends `payload` to a WebSocket client as one final text frame. Any thread; nothing once
    /// the session has ended.
    static void ws_send_text(const net::HttpSession::Ptr& session, std::string_view payload);
    /// The same as a binary frame.
    static void ws_send_binary(const net::HttpSession::Ptr& session, std::string_view payload);
    /// Sends a close frame with `code` and `reason`, then ends the session. Any thread.
    static void ws_close(const net::HttpSession::Ptr& session, uint16_t code,
                         std::string_view reason = {});

    /// Worker `index`, from 0 to the number of workers less one, once initialized: its timers,
    /// its loop. Any thread, while the server lives.
    Worker& worker(size_t index) const;
    /// The number of workers running; 0 before initialize().
    size_t worker_count() const;

    int port;
    int threads;
    /// What takes each WebSocket message; empty for the traced echo (wsEnterCallbackDefault).
    /// Read by initialize(), as the three below.
    WebSocketHandler ws_handler;
    WebSocketOpenHandler ws_open_handler;
    WebSocketCloseHandler ws_close_handler;
    /// Answers pings (with a pong) and closes (with a close, then the end) as RFC 6455 asks, and
    /// hands ws_handler no control frame; off, as for the stock echo, control frames are
    /// messages like any other.
    bool ws_replies = false;
    net::TcpService::Ptr service;
    std::unique_ptr<net::HttpListenerBuilder> listenBuilder;
};
