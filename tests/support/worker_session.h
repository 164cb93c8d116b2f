#pragma once

// A session on a worker's loop, as the server makes them: what a request dispatched on it opens
// goes through that worker's cache of files, on the test's thread while the loop does not run.

#include "framework/worker.h"
#include "net/http/http_session.h"
#include "net/loop/event_loop.h"
#include "net/stream/connection_options.h"
#include "net/stream/tcp_connection.h"
#include "support/tcp_pair.h"

#include <memory>

namespace test {

class WorkerSession {
public:
    WorkerSession() {
        mLoop.attach(std::make_unique<Worker>(mLoop));
        const auto connection = net::TcpConnection::create(mLoop, mPair.server, mOptions);
        mSession = std::make_shared<net::HttpSession>(connection, *mOptions);
    }

    /// What a request's record names as the session it arrived on.
    const std::shared_ptr<net::HttpSession>& session() const { return mSession; }

private:
    /// Last to go: it closes the connection that lives on it, then its worker.
    net::EventLoop mLoop;
    TcpPair mPair;
    std::shared_ptr<const net::ConnectionOptions> mOptions =
        std::make_shared<net::ConnectionOptions>();
    std::shared_ptr<net::HttpSession> mSession;
};

} // namespace test
