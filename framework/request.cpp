/*
 * Keeps request records reusable: each owns its response, which reset() replaces, and RequestPool
 * passes reset records between threads through one static list.
 */
#include "framework/request.h"

#include "framework/query.h"

Request::Request() : response(nullptr) { reset(); }

Request::~Request() { delete response; }

void Request::reset() {
    http_parser = nullptr;
    session = nullptr;
    finalized = false;
    deferred = false;
    // The constructor nulls the pointer before calling reset(), so the first delete does nothing.
    delete response;
    response = new net::HttpResponse();
}

DeferredResponse Request::defer() {
    if (deferred || session == nullptr) {
        return {};
    }
    // From here httpEnterCallbackDefault neither sends the response nor lets PooledRequest give
    // the record back when the handler returns.
    deferred = true;
    (*session)->answerLater(DeferredResponse::kHeld);
    return DeferredResponse(*this, *session);
}

std::optional<std::string> Request::query(std::string_view name) const {
    for (auto& [key, value] : parse_query(http_parser->getQuery())) {
        if (key == name) {
            return std::move(value);
        }
    }
    return std::nullopt;
}

std::vector<Request*> RequestPool::_requests;
std::mutex RequestPool::_mutex;

RequestPool::RequestPool() = default;

// The list is static, so destroying any one pool object frees the records pooled through all of
// them.
RequestPool::~RequestPool() {
    for (Request* request : _requests) {
        delete request;
    }
    _requests.clear();
}

Request* RequestPool::get_request() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_requests.empty()) {
            Request* request = _requests.back();
            _requests.pop_back();
            return request;
        }
    }
    // Reached only with an empty list, and after the lock is released, so allocation holds up no
    // other thread.
    return new Request();
}

void RequestPool::return_request(Request* request) {
    // Reset before it can be seen by another thread.
    request->reset();
    std::lock_guard<std::mutex> lock(_mutex);
    _requests.push_back(request);
}
