// The board's GET and POST /api/messages on cpp-httplib (Debian's libcpp-httplib-dev), with the
// board's store and checks (board_api), for the benchmark: four threads, as the board has.
// Usage: httplib_board PORT; stops at end of input on stdin (or a byte there).
//
// cpp-httplib serves a connection on one pool thread from its first request to its last, and by
// default ends it after 5 requests (Keep-Alive: max=5), which lets the 64 connections of a run
// take turns on the 4 threads; more requests per connection would leave all but 4 of them unserved.
#include "board_api.h"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr size_t kThreads = 4;

std::optional<std::string> param(const httplib::Request& request, const char* name) {
    if (!request.has_param(name)) {
        return std::nullopt;
    }
    return request.get_param_value(name);
}

std::optional<std::string_view> view(const std::optional<std::string>& value) {
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

void send(httplib::Response& response, board_api::Answer&& answer) {
    response.status = answer.status;
    response.set_header("Content-Type", "application/json");
    if (!answer.location.empty()) {
        response.set_header("Location", answer.location);
    }
    if (!answer.allow.empty()) {
        response.set_header("Allow", answer.allow);
    }
    response.body = std::move(answer.body);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    MessageStore store;
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    // As the board and the other peers: a response's segments leave at once.
    server.set_tcp_nodelay(true);

    const char* const path = "/api/messages";
    server.Get(path, [&store](const httplib::Request& request, httplib::Response& response) {
        send(response,
             board_api::list(store, view(param(request, "since")), view(param(request, "limit"))));
    });
    server.Post(path, [&store](const httplib::Request& request, httplib::Response& response) {
        send(response,
             board_api::post(store, request.get_header_value("Content-Type"), request.body));
    });
    const auto notAllowed = [](const httplib::Request&, httplib::Response& response) {
        send(response, board_api::not_allowed());
    };
    server.Put(path, notAllowed);
    server.Patch(path, notAllowed);
    server.Delete(path, notAllowed);
    server.Options(path, notAllowed);

    if (!server.bind_to_port("127.0.0.1", std::atoi(argv[1]))) {
        std::fprintf(stderr, "cannot listen on port %s\n", argv[1]);
        return 1;
    }
    std::thread stopper([&server] {
        char byte = 0;
        std::cin.read(&byte, 1);
        server.stop();
    });
    std::printf("listening\n");
    std::fflush(stdout);
    server.listen_after_bind();
    stopper.join();
    return 0;
}
