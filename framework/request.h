#pragma once

#include "framework/deferred_response.h"
#include "net/http/http_request_parser.h"
#include "net/http/http_response.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {
class HttpSession;
} // namespace net

/// One HTTP request on its way through the framework: where to read it, where it came from,
/// and the response the handlers build.
class Request {
public:
    Request();
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    /// Back to the pooled state: no parser, no session, not finalized, a fresh response.
    void reset();

    // What a handler reads of the request, through http_parser; on the thread that holds it.

    /// "GET", "POST", ...; empty for a message that began with a status line.
    std::string_view method() const { return http_parser->getMethod(); }
    /// The path of the target, never decoded.
    const std::string& path() const { return http_parser->getPath(); }
    /// The first value of the query parameter `name`, decoded (url_decode); none when absent.
    std::optional<std::string> query(std::string_view name) const;
    /// The value of the field `name`, the name in any case; a repeated one's values joined.
    std::optional<std::string> header(std::string_view name) const {
        return http_parser->getHeader(name);
    }
    /// The body, kept up to its route's body policy; empty when the policy drops bodies.
    const std::string& body() const { return http_parser->getBody(); }

    /// Leaves the answer for later: the response is sent when the returned handle's send() is
    /// called, from any thread, not when the handler returns. On the worker, in the handler;
    /// once (an empty handle after that).
    DeferredResponse defer();

    /// The parsed request (its path, headers, keep-alive verdict); borrowed for one HTTP callback.
    const net::HTTPParser* http_parser;
    /// The session it arrived on; borrowed for one HTTP callback.
    const std::shared_ptr<net::HttpSession>* session;
    /// The response being built; owned.
    net::HttpResponse* response;
    /// Set once a handler has completed the response; stops the middleware chain.
    bool finalized;
    /// Set by defer(): the response goes out later, and the record comes back to the pool then.
    bool deferred;
};

/// Keeps Request records between requests, last in first out, for any thread: one free list
/// under one lock, held only for the list operation itself. The server's workers keep free lists
/// of their own (Worker), so the request road takes no lock.
class RequestPool {
public:
    RequestPool();
    /// Frees every pooled record. Takes no lock: only while no thread uses the pool.
    ~RequestPool();

    static Request* get_request();
    /// Resets `request` and pools it. Each record taken is given back once.
    static void return_request(Request* request);

protected:
    static std::vector<Request*> _requests;
    static std::mutex _mutex;
};
