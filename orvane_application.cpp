/*
 * Registers one constant page as the index and under the key "asd", and adds a middleware that
 * prints a line to standard output. Both set-up overrides run the base class's set-up first, so
 * the index handler set here replaces one the base may have set.
 */
#include "orvane_application.h"

#include <iostream>

namespace {
// Shows nothing; alerts once, the first time the page is hidden.
constexpr const char* kSitePage =
    "<html><script>var blocked = false; document.addEventListener(\"visibilitychange\", "
    "function() { if (!blocked && document.hidden) {blocked = true;alert('Blocked once');}});"
    "</script></html>";
} // namespace

OrvaneApplication::OrvaneApplication() = default;

OrvaneApplication::~OrvaneApplication() = default;

void OrvaneApplication::setup_routes() {
    Application::setup_routes();
    index_func = index;
    main_route_map["asd"] = index;
}

void OrvaneApplication::setup_middleware() {
    Application::setup_middleware();
    middlewares.emplace_back(session_middleware_func);
}

void OrvaneApplication::index(Request* request) { request->response->setBody(kSitePage); }

void OrvaneApplication::session_middleware_func(Request*) { std::cout << "dddd" << std::endl; }
