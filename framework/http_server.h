#pragma once

#include "framework/request.h"
#include "net/http_listener_builder.h"
#include "net/http_request_parser.h"
#include "net/http_session.h"
#include "net/tcp_service.h"
#include "net/websocket_format.h"

#include <memory>
#include <stdexcept>
#include <string>

/// Why the server could not start, as one line: "listen error of:98" for a port in use.
class ServerStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The HTTP server: worker event loops and one listener whose sessions hand each request to the
/// application and echo each WebSocket message.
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

    /// The port the listener bound: `port`, or the one the system chose for port 0.
    int bound_port() const;

    /// Dispatches one request to the application.
    static void http_callback_handler(Request* request);
    /// Completes one parsed request: dispatch, "Connection" header, send.
    static void httpEnterCallbackDefault(const net::HTTPParser& httpParser,
                                         const net::HttpSession::Ptr& session);
    /// Traces one WebSocket message and echoes it as a text frame.
    static void wsEnterCallbackDefault(const net::HttpSession::Ptr& httpSession,
                                       net::WebSocketFormat::WebSocketFrameType opcode,
                                       const std::string& payload);

    int port;
    int threads;
    net::TcpService::Ptr service;
    std::unique_ptr<net::HttpListenerBuilder> listenBuilder;
};
