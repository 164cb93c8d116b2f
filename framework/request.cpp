#include "framework/request.h"

Request::Request() : response(nullptr) { reset(); }

Request::~Request() { delete response; }

void Request::reset() {
    http_parser = nullptr;
    session = nullptr;
    finalized = false;
    delete response;
    response = new net::HttpResponse();
}

thread_local std::vector<Request*> RequestPool::_requests;

RequestPool::RequestPool() = default;

RequestPool::~RequestPool() {
    for (Request* request : _requests) {
        delete request;
    }
    _requests.clear();
}

Request* RequestPool::get_request() {
    if (_requests.empty()) {
        return new Request();
    }
    Request* request = _requests.back();
    _requests.pop_back();
    return request;
}

void RequestPool::return_request(Request* request) {
    request->reset();
    _requests.push_back(request);
}
