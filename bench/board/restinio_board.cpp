// The board's GET and POST /api/messages on RESTinio (Debian's librestinio-dev, on stand-alone
// Asio), with the board's store and checks (board_api), for the benchmark: four threads on one
// io_context, as RESTinio runs on a pool. Usage: restinio_board PORT; stops at end of input on
// stdin (or a byte there).
#include "board_api.h"

#include <restinio/all.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

namespace {

// Sizes both the thread pool and the number of concurrent accepts.
constexpr std::size_t kThreads = 4;

// A status without a case goes out as 500 while the body keeps its own error text, so a new status
// in the shared answers needs a case here too.
restinio::http_status_line_t status_line(int status) {
    switch (status) {
    case 200:
        return restinio::status_ok();
    case 201:
        return restinio::status_created();
    case 400:
        return restinio::status_bad_request();
    case 405:
        return restinio::status_method_not_allowed();
    case 413:
        return restinio::status_payload_too_large();
    case 415:
        return restinio::status_unsupported_media_type();
    case 422:
        return restinio::status_unprocessable_entity();
    default:
        return restinio::status_internal_server_error();
    }
}

// Uses the answer up: its strings are moved into the response. The handler must return what done()
// yields, which tells RESTinio that the request was taken.
restinio::request_handling_status_t send(const restinio::request_handle_t& request,
                                         board_api::Answer&& answer) {
    auto response = request->create_response(status_line(answer.status));
    response.append_header(restinio::http_field::content_type, "application/json");
    if (!answer.location.empty()) {
        response.append_header(restinio::http_field::location, std::move(answer.location));
    }
    if (!answer.allow.empty()) {
        response.append_header(restinio::http_field::allow, std::move(answer.allow));
    }
    response.set_body(std::move(answer.body));
    return response.done();
}

// Rebuilt from pointer and size, so it does not depend on which string view type RESTinio was
// configured with. Nothing is copied: the result is valid only as long as the parsed query. A
// parameter present with an empty value stays distinct from an absent one.
std::optional<std::string_view> view(const restinio::optional_t<restinio::string_view_t>& value) {
    return value ? std::optional<std::string_view>(std::string_view(value->data(), value->size()))
                 : std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    MessageStore store;
    // Runs on the pool's threads, up to four at once, all sharing the one store by reference.
    const auto handler = [&store](const restinio::request_handle_t& request) {
        const auto& head = request->header();
        // path() excludes the query, so /api/messages?limit=5 matches.
        if (head.path() != "/api/messages") {
            return restinio::request_rejected();
        }
        const auto method = head.method();
        if (method == restinio::http_method_get() || method == restinio::http_method_head()) {
            // Returns an error instead of throwing. The object must outlive the list() call, whose
            // views point into it.
            const auto query =
                restinio::try_parse_query<restinio::parse_query_traits::relaxed>(head.query());
            if (!query) {
                return send(request, board_api::bad_query());
            }
            return send(request, board_api::list(store, view(query->get_param("since")),
                                                 view(query->get_param("limit"))));
        }
        if (method == restinio::http_method_post()) {
            // Null when the header is absent, which post() expects as an empty view.
            const std::string* type = head.try_get_field(restinio::http_field::content_type);
            return send(request,
                        board_api::post(store, type ? *type : std::string_view(), request->body()));
        }
        return send(request, board_api::not_allowed());
    };

    using Traits = restinio::default_traits_t;
    // Returns once the server has started and throws if it cannot, so the line printed below means
    // that connections are accepted.
    auto server = restinio::run_async<Traits>(
        restinio::own_io_context(),
        restinio::server_settings_t<Traits>{}
            .address("127.0.0.1")
            .port(static_cast<std::uint16_t>(std::atoi(argv[1])))
            // As the board and the other peers: a response's segments leave at once.
            .socket_options_setter([](auto& options) {
                options.set_option(restinio::asio_ns::ip::tcp::no_delay{true});
            })
            .concurrent_accepts_count(kThreads)
            .request_handler(handler),
        kThreads);
    std::printf("listening\n");
    // A piped stdout is fully buffered: without the flush, a parent waiting for the line would not
    // see it.
    std::fflush(stdout);
    char byte = 0;
    std::cin.read(&byte, 1);
    server->stop();
    // stop() only requests the shutdown; waiting here lets the pool finish before the store is
    // destroyed.
    server->wait();
    return 0;
}
