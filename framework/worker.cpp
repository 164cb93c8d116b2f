#include "framework/worker.h"

#include "net/http_session.h"

Worker::Worker(net::EventLoop& loop) : mFiles(loop), mTrace(loop) {}

Worker::~Worker() {
    for (Request* request : mRequests) {
        delete request;
    }
}

Worker* Worker::of(const net::HttpSession& session) {
    net::EventLoop* loop = session.loop();
    if (loop == nullptr || !loop->inLoopThread()) {
        return nullptr;
    }
    return dynamic_cast<Worker*>(loop->local());
}

Request* Worker::take_request() {
    if (mRequests.empty()) {
        return new Request();
    }
    Request* request = mRequests.back();
    mRequests.pop_back();
    return request;
}

void Worker::give_back(Request* request) {
    request->reset();
    mRequests.push_back(request);
}
