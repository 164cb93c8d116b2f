#include "framework/request.h"

#include <mutex>

Request::Request() : response(nullptr) { reset(); }

Request::~Request() { delete response; }

void Request::reset() {
    http_parser = nullptr;
    session = nullptr;
    finalized = false;
    delete response;
    response = new net::HttpResponse();
}

AdaptiveMutex RequestPool::_mutex;
std::vector<Request*> RequestPool::_requests;

RequestPool::RequestPool() = default;

RequestPool::~RequestPool() {
    for (Request* request : _requests) {
        delete request;
    }
    _requests.clear();
}

Request* RequestPool::get_request() {
    {
        std::lock_guard<AdaptiveMutex> lock(_mutex);
        if (!_requests.empty()) {
            Request* request = _requests.back();
            _requests.pop_back();
            return request;
        }
    }
    // Built outside the lock: other workers need not wait for an allocation.
    return new Request();
}

void RequestPool::return_request(Request* request) {
    // Reset before it is visible to other threads, so whoever takes it next sees it clean.
    request->reset();
    std::lock_guard<AdaptiveMutex> lock(_mutex);
    _requests.push_back(request);
}
