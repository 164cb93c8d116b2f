#include "framework/worker.h"

#include "net/http_session.h"

namespace {
/// Tells a Worker apart from whatever else a loop may hold.
constexpr char kWorkerKind = 0;
} // namespace

Worker::Worker(net::EventLoop& loop)
    : net::EventLoop::Local(&kWorkerKind), mFiles(loop), mTrace(loop) {}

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
    net::EventLoop::Local* local = loop->local();
    return local != nullptr && local->kind() == &kWorkerKind ? static_cast<Worker*>(local)
                                                             : nullptr;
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
