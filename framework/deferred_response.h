#pragma once

#include "net/http/http_response.h"
#include "net/http/http_session.h"
#include "net/loop/loop_handle.h"

#include <cstddef>
#include <memory>

class Request;

/// A response its handler sends after it returned, from any thread, once: what Request::defer()
/// gives. Until it is sent, the request and its response belong to whoever holds this (one thread
/// at a time), the requests behind it on the connection wait, and the worker serves the others.
/// Sent after the client left, it does nothing; dropped unsent, the connection ends without an
/// answer, as after an abandoned response.
class DeferredResponse {
public:
    /// What a waiting request holds beyond its connection, charged to the connection's account
    /// while it waits.
    static const size_t kHeld;

    /// Answers nothing.
    DeferredResponse();
    DeferredResponse(DeferredResponse&&) noexcept;
    /// Drops the one it held first, as the destructor does.
    DeferredResponse& operator=(DeferredResponse&& other) noexcept;
    ~DeferredResponse();
    DeferredResponse(const DeferredResponse&) = delete;
    DeferredResponse& operator=(const DeferredResponse&) = delete;

    /// Whether it still has a response to send.
    explicit operator bool() const { return mState != nullptr; }
    /// The request it answers; its fields and body stay readable until send().
    Request& request() const;
    /// The request's response, to fill before send().
    net::HttpResponse& response() const;
    /// Sends the response, with the Connection header the server sets, on the request's worker;
    /// from any thread, and the handle is empty after it.
    void send();

private:
    friend class Request;
    struct State;

    DeferredResponse(Request& request, const net::HttpSession::Ptr& session);
    /// Hands the response to the request's worker, sent or abandoned.
    static void finish(std::unique_ptr<State> state, bool send);

    std::unique_ptr<State> mState;
};
