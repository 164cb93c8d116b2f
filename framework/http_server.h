#pragma once

#include "framework/request.h"
#include "net/http_listener_builder.h"
#include "net/http_request_parser.h"
#include "net/http_session.h"
#include "net/tcp_service.h"
#include "net/websocket_format.h"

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
    /// Completes one parsed request: dispatch, "Connection" header, send.
    static void httpEnterCallbackDefault(const net::HTTPParser& httpParser,
                                         const net::HttpSession::Ptr& session);
    /// Traces one WebSocket message and echoes it as a text frame once its lines are written;
    /// Later while the trace holds all that may wait.
    static net::HttpSessionHandlers::Delivery
    wsEnterCallbackDefault(const net::HttpSession::Ptr& httpSession,
                           net::WebSocketFormat::WebSocketFrameType opcode,
                           const std::string& payload);
    /// Sends `payload` to a WebSocket client as one final text frame.
    static void ws_send_text(const net::HttpSession::Ptr& session, std::string_view payload);

    int port;
    int threads;
    /// What takes each WebSocket message; empty for the traced echo (wsEnterCallbackDefault).
    /// Read by initialize().
    WebSocketHandler ws_handler;
    net::TcpService::Ptr service;
    std::unique_ptr<net::HttpListenerBuilder> listenBuilder;
};
