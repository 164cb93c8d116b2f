#include "net/tcp_connection.h"

#include "net/http_session.h"
#include "net/http_session_handlers.h"
#include "net/limits.h"
#include "support/tcp_pair.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = net::EventLoop::Clock;

/// A real connection with a session on a loop the test turns itself, on a clock it moves. Each
/// request is answered with `body` (or the file `file`), as the request's verdict says.
class ConnectionTest : public ::testing::Test {
protected:
    void start(int socketBuffer = 0) {
        mPair = std::make_unique<test::TcpPair>(socketBuffer);
        auto options = std::make_shared<net::ConnectionOptions>(mOptions);
        mConnection = net::TcpConnection::create(mLoop, mPair->server, options);
        auto session = std::make_shared<net::HttpSession>(mConnection, *options);
        net::HttpSessionHandlers handlers;
        handlers.setHttpCallback(
            [this](const net::HTTPParser& parser, const net::HttpSession::Ptr& from) {
                ++answered;
                net::HttpResponse response;
                if (file) {
                    response.setFileBody(file, fileSize);
                } else {
                    response.setBody(body);
                }
                response.addHeadValue("Connection", parser.isKeepAlive() ? "Keep-Alive" : "Close");
                from->send(response);
            });
        session->setHandlers(handlers);
        mConnection->start(session);
        session->start();
        mOptionsInUse = options;
    }

    void turns(int count = 5) {
        for (int i = 0; i < count; ++i) {
            mLoop.runTurn(1ms);
        }
    }

    void advance(Clock::duration by) {
        mNow += by;
        turns(1);
    }

    /// Turns the loop and reads until the server ends the stream or `limit` turns pass.
    std::string readToEnd(bool& ended, int limit = 20000) {
        std::string out;
        ended = false;
        for (int i = 0; i < limit && !ended; ++i) {
            mLoop.runTurn(0ms);
            out += mPair->readNow(&ended);
        }
        return out;
    }

    static std::string head(size_t length, bool keepAlive) {
        return std::string("HTTP/1.1 200 OK\r\nConnection: ") +
               (keepAlive ? "Keep-Alive" : "Close") +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    }

    Clock::time_point mNow = Clock::now();
    net::EventLoop mLoop{[this] { return mNow; }};
    net::ConnectionOptions mOptions;
    std::shared_ptr<const net::ConnectionOptions> mOptionsInUse;
    std::unique_ptr<test::TcpPair> mPair;
    net::TcpConnection::Ptr mConnection;
    std::string body = "ok";
    std::shared_ptr<const net::FileHandle> file;
    uint64_t fileSize = 0;
    int answered = 0;
};

constexpr size_t kMiB = 1024 * 1024;

std::string pipelined(int count) {
    std::string requests;
    for (int i = 0; i < count; ++i) {
        requests += "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n";
    }
    return requests;
}

TEST_F(ConnectionTest, AClientThatNeverReadsHoldsAtMostTheMarkPlusOneResponse) {
    body = std::string(kMiB, 'r');
    start(64 * 1024);
    // All of them fit in one read pass of the 1024-byte buffer.
    ASSERT_TRUE(mPair->send(pipelined(24)));
    turns(50);
    EXPECT_GE(answered, 1);
    EXPECT_LE(answered * kMiB, net::kWriteHighWater + kMiB);
    EXPECT_TRUE(mConnection->isOpen());

    // It sends nothing more: what was left in the buffer is answered once it reads.
    size_t received = 0;
    for (int i = 0; i < 100000 && received < 24 * (kMiB + head(kMiB, true).size()); ++i) {
        mLoop.runTurn(0ms);
        received += mPair->readNow().size();
    }
    EXPECT_EQ(answered, 24);
    EXPECT_EQ(received, 24 * (kMiB + head(kMiB, true).size()));
}

TEST_F(ConnectionTest, EveryQueuedByteArrivesBeforeTheEndOfARejectedConnection) {
    body = std::string(5 * kMiB, 'b');
    start();
    // The answer is owed, then comes what the parser rejects, then junk the server never reads.
    ASSERT_TRUE(mPair->send("GET /big HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\nBAD\r\n\r\n" +
                            std::string(100 * 1024, 'j')));
    bool ended = false;
    const std::string got = readToEnd(ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(mPair->error, 0) << "an orderly end of stream, not a reset";
    EXPECT_EQ(got, head(body.size(), true) + body);
}

TEST_F(ConnectionTest, TimeLimitsCloseWhatWaitsTooLong) {
    mOptions.headerTimeout = 100ms;
    mOptions.idleTimeout = 100ms;
    mOptions.lingerTimeout = 100ms;
    struct Case {
        const char* name;
        std::string send;
    };
    const Case cases[] = {
        {"silent from the start", ""},
        {"a head that never ends", "GET / HTTP/1.1\r\nHost: h"},
        {"idle after a kept request", "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n"},
        {"never closing after a Close response", "GET / HTTP/1.1\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        ASSERT_TRUE(mPair->send(c.send));
        turns();
        mPair->readNow();
        advance(99ms);
        EXPECT_TRUE(mConnection->isOpen());
        advance(2ms);
        EXPECT_FALSE(mConnection->isOpen());
    }
}

TEST_F(ConnectionTest, AClientThatKeepsReadingIsNotCutByTheIdleLimit) {
    mOptions.idleTimeout = 100ms;
    body = std::string(8 * kMiB, 'r');
    start(64 * 1024);
    ASSERT_TRUE(mPair->send("GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n"));
    size_t received = 0;
    for (int step = 0; step < 50; ++step) {
        turns(2);
        received += mPair->readNow(nullptr, 64 * 1024).size();
        advance(60ms);
        ASSERT_TRUE(mConnection->isOpen()) << "after " << received << " bytes";
    }
    // Once it stops reading, the limit applies.
    advance(100ms);
    advance(100ms);
    EXPECT_FALSE(mConnection->isOpen());
}

TEST_F(ConnectionTest, AFileThatShrinksWhileSentEndsTheConnectionShort) {
    char name[] = "/tmp/orvane-shrink-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    const std::string content(8 * kMiB, 'f');
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    file = std::make_shared<net::FileHandle>(fd);
    fileSize = content.size();
    start(64 * 1024);
    ASSERT_TRUE(mPair->send("GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n"));
    turns();
    std::string got = mPair->readNow(nullptr, kMiB);
    ASSERT_EQ(::ftruncate(fd, 2 * kMiB), 0);

    bool ended = false;
    got += readToEnd(ended);
    EXPECT_TRUE(ended) << "neither padded nor left hanging";
    const size_t headSize = head(fileSize, true).size();
    ASSERT_GT(got.size(), headSize);
    EXPECT_LT(got.size() - headSize, content.size());
    EXPECT_EQ(got.substr(headSize), content.substr(0, got.size() - headSize));
}

TEST_F(ConnectionTest, BodiesAroundTheCopyLimitArriveExact) {
    for (const size_t size : {net::kCopiedBodyLimit, net::kCopiedBodyLimit + 1}) {
        SCOPED_TRACE(size);
        body = std::string(size, 'c');
        start();
        ASSERT_TRUE(mPair->send(pipelined(2)));
        std::string got;
        const std::string expected = head(size, true) + body + head(size, true) + body;
        for (int i = 0; i < 1000 && got.size() < expected.size(); ++i) {
            mLoop.runTurn(0ms);
            got += mPair->readNow();
        }
        EXPECT_EQ(got, expected);
    }
}

TEST(ConnectionThreads, AWriteFromAnotherThreadIsCarriedOverToTheLoop) {
    net::EventLoop loop;
    test::TcpPair pair;
    const auto options = std::make_shared<net::ConnectionOptions>();
    std::thread worker;
    std::atomic<bool> started{false};
    net::TcpConnection::Ptr connection;
    loop.post([&] {
        connection = net::TcpConnection::create(loop, pair.server, options);
        started = true;
    });
    worker = std::thread([&] { loop.run(); });
    while (!started) {
        std::this_thread::yield();
    }
    std::thread writer([&] {
        for (int i = 0; i < 100; ++i) {
            connection->write(std::string("x"));
        }
        connection->endAfterWrites();
    });
    writer.join();
    std::string got;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        got += pair.readNow(&ended);
    }
    loop.stop();
    worker.join();
    EXPECT_EQ(got, std::string(100, 'x'));
    EXPECT_TRUE(ended);
}

} // namespace
