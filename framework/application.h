#pragma once

#include "framework/request.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

/// Takes a request and leaves its response in the Request; may be empty.
using RequestHandler = std::function<void(Request*)>;
/// Fills the response for an error code; may be empty.
using ErrorHandler = std::function<void(int, Request*)>;

/// The framework's base class for a site, and the dispatcher of every request: a registered
/// file first, then the index handler for "/", then the handler of the path's first segment,
/// else the 404 page. The tables are static, filled by the hooks before serving, then only read.
class Application {
public:
    Application();
    /// Clears the route, error and middleware tables.
    virtual ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    static Application* get_instance();

    /// Installs the default error handlers; a site adds its routes after calling this.
    virtual void setup_routes();
    /// A site appends its middlewares after calling this.
    virtual void setup_middleware();

    static void handle_request(Request* request);
    static void send_error(int error_code, Request* request);
    /// Makes the file wwwroot + `path` the response body (its bytes, or the open file for the
    /// connection to stream), or the 404 page when the name no longer is a readable regular file.
    /// Opened by the cache of the worker the request arrived on, on that worker's thread.
    static void send_file(const std::string& path, Request* request);

    static void default_fallback_error_handler(int error_code, Request* request);
    static void default_404_error_handler(int error_code, Request* request);

    static RequestHandler index_func;
    /// Keyed by the first path segment; transparent, so lookups need no string copy.
    static std::map<std::string, RequestHandler, std::less<>> main_route_map;
    static std::map<int, ErrorHandler> error_handler_map;
    static ErrorHandler default_error_handler_func;
    static std::vector<RequestHandler> middlewares;

private:
    static Application* _instance;
};
