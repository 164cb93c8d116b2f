// WebSocket sessions a site owns, end to end: open and close callbacks, binary frames, a close
// with a status, the control replies, broadcasts across workers from another thread, and
// sessions kept after their clients left.

#include "framework/application.h"
#include "framework/http_server.h"
#include "framework/websocket_channel.h"
#include "support/server_fixture.h"
#include "support/ws_client.h"
#include "support/ws_frames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Type = net::WebSocketFormat::WebSocketFrameType;

/// What the site's callbacks saw, for the test's thread.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> opened;   ///< path and X-Name of each upgrade
    std::vector<uint16_t> closedCodes; ///< of each session that ended
    std::vector<net::HttpSession::Ptr> sessions;

    template <typename Predicate>
    bool waitUntil(Predicate done) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 30s, [&] { return done(*this); });
    }
};

class SiteWebSocketTest : public test::ServerFixture {
protected:
    void configureServer(HTTPServer& server) override {
        server.ws_replies = true;
        server.ws_open_handler = [this](const net::HttpSession::Ptr& session,
                                        const net::HTTPParser& upgrade) {
            mChannel.join(session);
            std::lock_guard<std::mutex> guard(mSeen.lock);
            mSeen.opened.push_back(upgrade.getPath() + " " +
                                   upgrade.getHeader("X-Name").value_or("-"));
            mSeen.sessions.push_back(session);
            mSeen.changed.notify_all();
        };
        server.ws_close_handler = [this](const net::HttpSession::Ptr&, uint16_t code) {
            std::lock_guard<std::mutex> guard(mSeen.lock);
            mSeen.closedCodes.push_back(code);
            mSeen.changed.notify_all();
        };
        server.ws_handler = [](const net::HttpSession::Ptr& session, Type type,
                               const std::string& payload) {
            if (payload == "binary") {
                HTTPServer::ws_send_binary(session, std::string("\0\1\2", 3));
            } else if (payload == "bye") {
                HTTPServer::ws_close(session, 4000, "done");
            } else {
                HTTPServer::ws_send_text(session, std::to_string(static_cast<int>(type)) + payload);
            }
        };
    }

    /// A client upgraded on `path`, its handshake read.
    std::unique_ptr<test::WsClient> open(const std::string& path = "/live",
                                         const std::string& name = "") {
        auto client = std::make_unique<test::WsClient>(port());
        const std::string named = name.empty() ? "" : "X-Name: " + name + "\r\n";
        EXPECT_TRUE(client->send(test::upgradeRequest(test::rfcKeyHeader() + named, path)));
        EXPECT_EQ(client->readHead(10s), test::rfcHandshakeResponse());
        return client;
    }

    Seen mSeen;
    WebSocketChannel mChannel;
};

TEST_F(SiteWebSocketTest, OpenSeesTheUpgradeAndCloseTheClientsStatus) {
    auto client = open("/live/room?x=1", "ann");
    ASSERT_TRUE(mSeen.waitUntil([](Seen& s) { return !s.opened.empty(); }));
    EXPECT_EQ(mSeen.opened[0], "/live/room ann");

    // Ping gets pong with its payload; the close gets a close with the status, then the end.
    ASSERT_TRUE(client->send(test::clientFrame(0x89, "are you there")));
    EXPECT_EQ(client->read(2 + 13, 10s), test::serverFrame(0x8A, "are you there"));
    ASSERT_TRUE(client->send(test::clientFrame(0x88, std::string("\x03\xE8", 2) + "bye")));
    bool closed = false;
    EXPECT_EQ(client->readUntilClose(closed, 10s), test::serverFrame(0x88, "\x03\xE8"));
    EXPECT_TRUE(closed);
    ASSERT_TRUE(mSeen.waitUntil([](Seen& s) { return !s.closedCodes.empty(); }));
    EXPECT_EQ(mSeen.closedCodes[0], 1000);
}

TEST_F(SiteWebSocketTest, ASessionEndsWithoutACloseFrameAs1006) {
    open().reset();
    ASSERT_TRUE(mSeen.waitUntil([](Seen& s) { return !s.closedCodes.empty(); }));
    EXPECT_EQ(mSeen.closedCodes[0], 1006);
}

TEST_F(SiteWebSocketTest, ASiteSendsBinaryAndClosesWithAStatusOfItsOwn) {
    auto client = open();
    ASSERT_TRUE(client->send(test::textFrame("binary")));
    EXPECT_EQ(client->read(5, 10s), test::serverFrame(0x82, std::string("\0\1\2", 3)));
    ASSERT_TRUE(client->send(test::textFrame("hi")));
    EXPECT_EQ(client->read(5, 10s), test::serverFrame(0x81, "1hi"))
        << "a message, not a control frame";
    ASSERT_TRUE(client->send(test::textFrame("bye") + test::textFrame("never")));
    bool closed = false;
    EXPECT_EQ(client->readUntilClose(closed, 10s), test::serverFrame(0x88, "\x0F\xA0"
                                                                           "done"))
        << "nothing after the close";
    EXPECT_TRUE(closed);
}

// Every member gets every message once, in the order published, whichever worker it is on,
// while the site publishes from a thread of its own and members come and go.
TEST_F(SiteWebSocketTest, ABroadcastFromAnotherThreadReachesEveryMemberOnceInOrder) {
    constexpr int kMembers = 12;
    constexpr int kMessages = 300;
    std::vector<std::unique_ptr<test::WsClient>> clients;
    for (int i = 0; i < kMembers; ++i) {
        clients.push_back(open());
    }
    ASSERT_TRUE(mSeen.waitUntil([](Seen& s) { return s.opened.size() == kMembers; }));
    // A member that leaves at once: its client closes while messages are being published.
    auto leaving = open();
    std::thread publisher([this] {
        for (int m = 0; m < kMessages; ++m) {
            mChannel.publish_text("message " + std::to_string(m));
        }
    });
    leaving.reset();
    publisher.join();
    for (int i = 0; i < kMembers; ++i) {
        std::string expected;
        for (int m = 0; m < kMessages; ++m) {
            expected += test::serverFrame(0x81, "message " + std::to_string(m));
        }
        EXPECT_EQ(clients[i]->read(expected.size(), 30s), expected) << "member " << i;
        EXPECT_EQ(clients[i]->readFor(100ms), "") << "once each";
    }
}

// A site may keep its sessions: sending on one whose client left does nothing, from any thread.
TEST_F(SiteWebSocketTest, SessionsKeptAfterTheirClientsLeftAreSafeToSendOn) {
    constexpr int kSessions = 8;
    {
        std::vector<std::unique_ptr<test::WsClient>> clients;
        for (int i = 0; i < kSessions; ++i) {
            clients.push_back(open());
        }
        ASSERT_TRUE(mSeen.waitUntil([](Seen& s) { return s.opened.size() == kSessions; }));
    }
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([this] {
            for (int round = 0; round < 200; ++round) {
                for (const auto& session : mSeen.sessions) {
                    HTTPServer::ws_send_text(session, "anyone?");
                    HTTPServer::ws_send_binary(session, "anyone?");
                    (void)session->loop();
                }
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    ASSERT_TRUE(mSeen.waitUntil([](Seen& s) { return s.closedCodes.size() == kSessions; }));
    mServer.reset();
    // Past the server too.
    for (const auto& session : mSeen.sessions) {
        HTTPServer::ws_send_text(session, "still?");
        HTTPServer::ws_close(session, 1000);
    }
}

} // namespace
