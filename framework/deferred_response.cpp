#include "framework/deferred_response.h"

#include "framework/http_server.h"
#include "framework/request.h"
#include "framework/worker.h"

#include <utility>

struct DeferredResponse::State {
    State(Request& waiting, const net::HttpSession::Ptr& on)
        : request(&waiting), session(on), loop(on->loop()) {}
    /// A request never handed back (its server went first) is freed with its state.
    ~State() { delete request; }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    Request* request;
    /// Owned while it waits: the request's record points here, and its parser lives in it.
    net::HttpSession::Ptr session;
    std::shared_ptr<net::LoopHandle> loop;
};

const size_t DeferredResponse::kHeld =
    sizeof(DeferredResponse::State) + sizeof(Request) + sizeof(net::HttpResponse);

DeferredResponse::DeferredResponse() = default;

DeferredResponse::DeferredResponse(DeferredResponse&&) noexcept = default;

DeferredResponse::DeferredResponse(Request& request, const net::HttpSession::Ptr& session)
    : mState(std::make_unique<State>(request, session)) {
    request.session = &mState->session;
}

DeferredResponse& DeferredResponse::operator=(DeferredResponse&& other) noexcept {
    if (this != &other) {
        finish(std::move(mState), false);
        mState = std::move(other.mState);
    }
    return *this;
}

DeferredResponse::~DeferredResponse() { finish(std::move(mState), false); }

Request& DeferredResponse::request() const { return *mState->request; }

net::HttpResponse& DeferredResponse::response() const { return *mState->request->response; }

void DeferredResponse::send() { finish(std::move(mState), true); }

void DeferredResponse::finish(std::unique_ptr<State> state, bool send) {
    if (!state) {
        return;
    }
    const std::shared_ptr<net::LoopHandle> loop = state->loop;
    // A task must be copyable: the state travels shared, and is freed wherever the task goes.
    std::shared_ptr<State> shared(std::move(state));
    const auto complete = [shared, send] {
        Request* request = std::exchange(shared->request, nullptr);
        if (!send) {
            request->response->abandon();
        }
        HTTPServer::send_response(*request);
        if (Worker* worker = Worker::current()) {
            worker->give_back(request);
        } else {
            delete request;
        }
    };
    if (loop == nullptr) {
        complete();
        return;
    }
    // Once the server is gone nobody answers: the task, and the record with it, is dropped.
    loop->post(complete);
}
