/*
 * Answers a request from the static files or the route tables, and passes whatever finds no target
 * to the error handlers. Middlewares run only after a route handler has been found, so static
 * files and unknown paths bypass them. The answers given here set the request's finalized flag,
 * and the same flag lets a middleware end the chain early. The tables are static and read without
 * a lock by whichever thread dispatches, so they must not change while requests are served.
 */
#include "framework/application.h"

#include "framework/file_cache.h"
#include "framework/static/static_files.h"
#include "framework/worker.h"
#include "net/http/http_request_parser.h"
#include "net/http/http_session.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <variant>

namespace {
/// Out of descriptors, every request may fail alike: one line a second tells enough.
void reportUnavailable(const std::string& path, int error) {
    static std::atomic<int64_t> last{0};
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t seen = last.load(std::memory_order_relaxed);
    // When several threads get here in the same second, the exchange succeeds for one of them and
    // fails for the others, so a single line is printed.
    if (now > seen && last.compare_exchange_strong(seen, now, std::memory_order_relaxed)) {
        std::fprintf(stderr, "static file %s not served now: %s\n", path.c_str(),
                     std::strerror(error));
    }
}
/// The first segment of `path`, which selects its route: from the second byte to the next "/".
std::string_view mainRoute(std::string_view path) {
    // "/user/7" has its next slash at 5, so the 4 bytes "user" are returned; "/" gives an empty
    // segment. An empty path would make substr() throw, so callers rule it out first.
    const size_t end = path.find('/', 1);
    return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

/// The extension of the last segment of `path`, in lower case; empty for none.
std::string extensionOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: "/v1.2/readme" has its dot at 3 and its
    // slash at 5, so it has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return {};
    }
    std::string extension(path.substr(dot + 1));
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c | 0x20);
        }
    }
    return extension;
}
} // namespace

RequestHandler Application::index_func;
std::map<std::string, RequestHandler, std::less<>> Application::main_route_map;
std::map<int, ErrorHandler> Application::error_handler_map;
ErrorHandler Application::default_error_handler_func;
std::vector<RequestHandler> Application::middlewares;
BodyPolicy Application::body_policy;
std::map<std::string, BodyPolicy, std::less<>> Application::route_body_policies;
std::map<std::string, std::string, std::less<>> Application::content_types;
Application* Application::_instance = nullptr;

Application::Application() { _instance = this; }

// Being static, the tables would otherwise outlast this object and carry their entries over to the
// next one built.
Application::~Application() {
    main_route_map.clear();
    error_handler_map.clear();
    middlewares.clear();
    body_policy = BodyPolicy();
    route_body_policies.clear();
    content_types.clear();
}

Application* Application::get_instance() { return _instance; }

void Application::setup_routes() {
    // send_error() calls this handler without testing it, and calling an empty std::function
    // throws, so it must be set before a request is dispatched.
    default_error_handler_func = default_fallback_error_handler;
    error_handler_map[404] = default_404_error_handler;
}

void Application::setup_middleware() {}

void Application::handle_request(Request* request) {
    const std::string& path = request->http_parser->getPath();

    const FileCache* files = FileCache::get_instance();
    if (files != nullptr && files->has_file(path)) {
        send_file(path, request);
        return;
    }

    const RequestHandler* handler = nullptr;
    if (path == "/") {
        handler = &index_func;
    } else if (!path.empty()) {
        const auto found = main_route_map.find(mainRoute(path));
        if (found != main_route_map.end()) {
            handler = &found->second;
        }
    }
    // Covers an unknown segment, an empty path, and a registered but empty handler, which would
    // throw if called.
    if (handler == nullptr || !*handler) {
        send_error(404, request);
        return;
    }

    for (const auto& middleware : middlewares) {
        middleware(request);
        if (request->finalized) {
            return;
        }
    }
    (*handler)(request);
}

// "/" is looked up under the empty key. The result refers into the static tables, so it holds only
// while they stay unchanged.
const BodyPolicy& Application::body_policy_for(std::string_view path) {
    if (!route_body_policies.empty() && !path.empty()) {
        const auto found = route_body_policies.find(mainRoute(path));
        if (found != route_body_policies.end()) {
            return found->second;
        }
    }
    return body_policy;
}

void Application::send_error(int error_code, Request* request) {
    const auto found = error_handler_map.find(error_code);
    // An entry that holds an empty function counts as no entry, and the default handler answers.
    if (found != error_handler_map.end() && found->second) {
        found->second(error_code, request);
        return;
    }
    default_error_handler_func(error_code, request);
}

void Application::send_file(const std::string& path, Request* request) {
    const std::string& root = FileCache::get_instance()->wwwroot;
    // On a thread with no worker (a site's own test that dispatches a request itself), the
    // process's files read the reports themselves first.
    Worker* worker = Worker::current();
    StaticFiles::File file = worker != nullptr ? worker->static_files().open(root, path)
                                               : StaticFiles::process().open(root, path);
    switch (file.outcome) {
    case StaticFiles::Outcome::Unavailable:
        // The file is there but cannot be had now: no page that a cache would keep as its
        // contents; the client sees the connection end and may retry.
        reportUnavailable(path, file.error);
        request->response->abandon();
        break;
    case StaticFiles::Outcome::Missing:
        // The error handler completes the request itself, hence the return instead of a break to
        // the shared end below.
        send_error(404, request);
        return;
    case StaticFiles::Outcome::Servable:
        if (!content_types.empty()) {
            const auto type = content_types.find(extensionOf(path));
            if (type != content_types.end()) {
                request->response->setContentType(type->second);
            }
        }
        if (auto* bytes = std::get_if<StaticFiles::Bytes>(&file.content)) {
            request->response->setBody(std::move(*bytes));
        } else {
            // The size goes along because an open file, unlike the bytes above, is handed over
            // without having been read.
            request->response->setFileBody(
                std::move(std::get<StaticFiles::Descriptor>(file.content)), file.size);
        }
        break;
    }
    // Reached after a served file and after an abandoned response alike: in both cases nothing
    // more may answer this request.
    request->finalized = true;
}

void Application::default_fallback_error_handler(int, Request* request) {
    request->response->setBody("<html>Internal server error! :(</html>");
    request->finalized = true;
}

void Application::default_404_error_handler(int, Request* request) {
    request->response->setBody("<html>404 :(</html>");
    request->finalized = true;
}
