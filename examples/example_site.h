#pragma once

#include "framework/application.h"
#include "framework/http_server.h"

#include <string>

/// A site of its own: a page at "/", a route that answers with text, a middleware, its own
/// 404 page, and a WebSocket handler.
class ExampleSite : public Application {
public:
    /// The framework's error pages first, then the site's page, route and 404 page.
    void setup_routes() override;
    /// The framework's middlewares (none), then the site's.
    void setup_middleware() override;

    /// "/": the site's page.
    static void index(Request* request);
    /// "/hello" and "/hello/NAME": a greeting, as text.
    static void hello(Request* request);
    /// Runs before every routed handler: marks the response as the site's.
    static void mark_response(Request* request);
    /// Any path that names no file and no route.
    static void not_found(int code, Request* request);
    /// Each WebSocket message: answered with the same text in capitals.
    static void shout(const net::HttpSession::Ptr& session,
                      net::WebSocketFormat::WebSocketFrameType opcode, const std::string& payload);
};
