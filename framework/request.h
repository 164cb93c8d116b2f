#pragma once

#include "net/http_response.h"

#include <memory>
#include <vector>

namespace net {
class HTTPParser;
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

    /// The parsed request; borrowed for one HTTP callback.
    const net::HTTPParser* http_parser;
    /// The session it arrived on; borrowed for one HTTP callback.
    const std::shared_ptr<net::HttpSession>* session;
    /// The response being built; owned.
    net::HttpResponse* response;
    /// Set once a handler has completed the response; stops the middleware chain.
    bool finalized;
};

/// Keeps Request records between requests, last in first out. Each thread has a free list of its
/// own: a worker takes and gives back its records with no lock and no cache line shared with
/// other workers, which with pipelined requests was the largest cost of the whole user space.
class RequestPool {
public:
    RequestPool();
    /// Frees every record pooled by the calling thread.
    ~RequestPool();

    static Request* get_request();
    /// Resets `request` and pools it. Each record taken is given back once, on the thread that
    /// took it.
    static void return_request(Request* request);

protected:
    static thread_local std::vector<Request*> _requests;
};
