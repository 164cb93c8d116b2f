#pragma once

#include "framework/request.h"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

/// Takes a request and leaves its response in the Request; may be empty.
using RequestHandler = std::function<void(Request*)>;
/// Fills the response for an error code; may be empty.
using ErrorHandler = std::function<void(int, Request*)>;

/// What a route takes of a request's body.
struct BodyPolicy {
    /// The most bytes of a body kept for the handler (Request::body()); 0 reads and drops every
    /// body, as the stock site does.
    size_t limit = 0;
    /// The status of the answer to a body past the limit, given as soon as its declared length or
    /// its chunks so far pass it, before the rest is read, by the error handler of that code when
    /// there is one (else with no body). The connection then ends.
    int status = 413;
};

/// The framework's base class for a site, and the dispatcher of every request: a registered
/// file first, then the index handler for "/", then the handler of the path's first segment,
/// else the 404 page. The tables are static, filled by the hooks before serving, then only read.
class Application {
public:
    Application();
    /// Clears the route, error and middleware tables, and the body policies and content types.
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
    /// Opened through the process's static files, on the thread of the worker the request
    /// arrived on.
    static void send_file(const std::string& path, Request* request);

    static void default_fallback_error_handler(int error_code, Request* request);
    static void default_404_error_handler(int error_code, Request* request);

    static RequestHandler index_func;
    /// Keyed by the first path segment; transparent, so lookups need no string copy.
    static std::map<std::string, RequestHandler, std::less<>> main_route_map;
    static std::map<int, ErrorHandler> error_handler_map;
    static ErrorHandler default_error_handler_func;
    static std::vector<RequestHandler> middlewares;
    /// What every route takes of a body, unless it has a policy of its own.
    static BodyPolicy body_policy;
    /// Each main route's own policy, keyed as main_route_map ("" for "/").
    static std::map<std::string, BodyPolicy, std::less<>> route_body_policies;
    /// The Content-Type of static files by extension (lower case, without the dot), such as
    /// web_content_types(); empty, as in the stock site, for none.
    static std::map<std::string, std::string, std::less<>> content_types;

    /// The body policy of `path`: its main route's, else body_policy.
    static const BodyPolicy& body_policy_for(std::string_view path);

private:
    static Application* _instance;
};
