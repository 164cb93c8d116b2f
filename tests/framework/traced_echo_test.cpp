// The server's own WebSocket callback, on a session over a fake transport: each echo is queued
// behind the gate of its message's trace lines, so it cannot leave before they are written.

#include "framework/http_server.h"

#include "framework/worker.h"
#include "net/http/http_session.h"
#include "net/http/http_session_handlers.h"
#include "net/loop/event_loop.h"
#include "net/stream/connection_options.h"
#include "support/fake_transport.h"
#include "support/requests.h"
#include "support/ws_frames.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(TracedEchoTest, EachEchoIsQueuedBehindTheGateOfItsTraceLines) {
    // Last to go: the worker, and its trace, live on it.
    net::EventLoop loop;
    loop.attach(std::make_unique<Worker>(loop));
    const net::ConnectionOptions options;
    const auto transport = std::make_shared<test::FakeTransport>();
    const auto session = std::make_shared<net::HttpSession>(transport, options);
    net::HttpSessionHandlers handlers;
    handlers.setWSCallback(&HTTPServer::wsEnterCallbackDefault);
    session->setHandlers(handlers);
    session->start();

    const std::string bytes =
        test::rfcUpgradeRequest() + test::textFrame("one") + test::textFrame("two");
    // Each offer takes one message, as the connection offers them.
    size_t consumed = 0;
    while (consumed < bytes.size()) {
        const size_t taken =
            session->onData(bytes.data() + consumed, bytes.size() - consumed).consumed;
        ASSERT_GT(taken, 0u);
        consumed += taken;
    }
    EXPECT_EQ(transport->layout(), test::rfcHandshakeResponse() + "[gate]" + test::textEcho("one") +
                                       "[gate]" + test::textEcho("two"));
}

} // namespace
