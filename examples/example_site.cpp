/*
 * Adds the site's handlers to the static tables the dispatcher reads, and answers by setting a
 * body on the request's response. mark_response runs ahead of index and hello, so static files and
 * the 404 page go out without its header. shout stands outside the tables: it is given to the
 * server as its ws_handler.
 */
#include "example_site.h"

#include <cctype>

void ExampleSite::setup_routes() {
    // Called first because it installs its own 404 handler, which the assignment below replaces.
    Application::setup_routes();
    index_func = index;
    main_route_map["hello"] = hello;
    error_handler_map[404] = not_found;
}

void ExampleSite::setup_middleware() {
    Application::setup_middleware();
    middlewares.emplace_back(mark_response);
}

void ExampleSite::index(Request* request) {
    request->response->setBody("<html><h1>Example site</h1><a href=\"/hello/you\">hello</a> "
                               "<a href=\"/about.txt\">about</a></html>");
}

void ExampleSite::hello(Request* request) {
    // The path is as the client sent it: never decoded.
    const std::string& path = request->http_parser->getPath();
    const std::string prefix = "/hello/";
    // "/hello/you" gives "you" and "/hello/a/b" gives "a/b"; "/hello" and "/hello/" have nothing
    // after the prefix and give "world".
    const std::string name = path.size() > prefix.size() && path.starts_with(prefix)
                                 ? path.substr(prefix.size())
                                 : "world";
    request->response->setBody("Hello, " + name + "!\n");
}

void ExampleSite::mark_response(Request* request) {
    // A middleware may also finish the response (set `finalized`): the handler then does not run.
    request->response->addHeadValue("X-Site", "example");
}

void ExampleSite::not_found(int, Request* request) {
    request->response->setBody("<html>Nothing here. Try <a href=\"/\">the front page</a>.</html>");
    request->finalized = true;
}

void ExampleSite::shout(const net::HttpSession::Ptr& session,
                        net::WebSocketFormat::WebSocketFrameType, const std::string& payload) {
    std::string loud = payload;
    for (char& c : loud) {
        // toupper is undefined for negative values other than EOF, which a plain char may hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    HTTPServer::ws_send_text(session, loud);
}
