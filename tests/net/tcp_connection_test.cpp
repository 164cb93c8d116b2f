#include "net/stream/tcp_connection.h"

#include "net/http/http_session.h"
#include "net/http/http_session_handlers.h"
#include "net/limits.h"
#include "net/memory/holder_roster.h"
#include "support/manual_clock.h"
#include "support/requests.h"
#include "support/site_pages.h"
#include "support/tcp_pair.h"
#include "support/ws_frames.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = net::EventLoop::Clock;

/// How a client keeps its worker busy.
enum class Busy { Pipelined, FastReader, OneByteFrames };

/// A real connection with a session on a loop the test turns itself, on a clock it moves. Each
/// request is answered with `body` (or the file `file`), as the request's verdict says.
class ConnectionTest : public ::testing::Test {
protected:
    void start(int socketBuffer = 0) {
        mPair = std::make_unique<test::TcpPair>(socketBuffer);
        auto options = std::make_shared<net::ConnectionOptions>(mOptions);
        mConnection = open(mPair->server, options);
        mOptionsInUse = options;
    }

    /// A connection over `fd` with the fixture's session; `count`, when given, counts its own
    /// answers.
    net::TcpConnection::Ptr open(int fd,
                                 const std::shared_ptr<const net::ConnectionOptions>& options,
                                 int* count = nullptr) {
        auto connection = net::TcpConnection::create(mLoop, fd, options);
        auto session = std::make_shared<net::HttpSession>(connection, *options);
        net::HttpSessionHandlers handlers;
        handlers.setHttpCallback(
            [this, count](const net::HTTPParser& parser, const net::HttpSession::Ptr& from) {
                ++answered;
                if (count != nullptr) {
                    ++*count;
                }
                net::HttpResponse response;
                if (file) {
                    response.setFileBody(file, fileSize);
                } else {
                    response.setBody(body);
                }
                response.addHeadValue("Connection", parser.isKeepAlive() ? "Keep-Alive" : "Close");
                from->send(parser, std::move(response));
            });
        handlers.setWSCallback([this](const net::HttpSession::Ptr&,
                                      net::WebSocketFormat::WebSocketFrameType,
                                      const std::string&) {
            ++messages;
            return net::HttpSessionHandlers::Delivery::Taken;
        });
        session->setHandlers(handlers);
        connection->start(session);
        session->start();
        return connection;
    }

    /// Clients on connections of their own, each connection counting its answers.
    struct Clients {
        std::vector<std::unique_ptr<test::TcpPair>> pairs;
        std::vector<net::TcpConnection::Ptr> connections;
        std::vector<int> counts;
    };

    /// `count` clients that have each sent `requests`.
    void openClients(Clients& clients, int count, const std::string& requests) {
        const auto options = std::make_shared<net::ConnectionOptions>(mOptions);
        // Sized first: each connection counts into its own place.
        clients.counts.assign(static_cast<size_t>(count), 0);
        for (int i = 0; i < count; ++i) {
            clients.pairs.push_back(std::make_unique<test::TcpPair>());
            clients.connections.push_back(
                open(clients.pairs.back()->server, options, &clients.counts[i]));
            ASSERT_TRUE(clients.pairs.back()->send(requests));
        }
    }

    void turns(int count = 5) {
        for (int i = 0; i < count; ++i) {
            mLoop.runTurn(1ms);
        }
    }

    void advance(Clock::duration by) {
        mClock.advance(by);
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

    /// A connection whose client keeps it busy in one of three ways; the bytes a fast reader
    /// gets in all.
    size_t startBusy(Busy kind);

    static std::string head(size_t length, bool keepAlive) {
        return std::string("HTTP/1.1 200 OK\r\nConnection: ") +
               (keepAlive ? "Keep-Alive" : "Close") +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    }

    test::ManualClock mClock{Clock::now()};
    net::EventLoop mLoop{mClock.source()};
    net::ConnectionOptions mOptions;
    std::shared_ptr<const net::ConnectionOptions> mOptionsInUse;
    std::unique_ptr<test::TcpPair> mPair;
    net::TcpConnection::Ptr mConnection;
    std::string body = "ok";
    std::shared_ptr<const net::FileHandle> file;
    uint64_t fileSize = 0;
    int answered = 0;
    int messages = 0;
};

constexpr size_t kMiB = 1024 * 1024;

std::string pipelined(int count) {
    std::string requests;
    for (int i = 0; i < count; ++i) {
        requests += test::keptGet("/");
    }
    return requests;
}

TEST_F(ConnectionTest, AClientThatNeverReadsHoldsAtMostTheMarkPlusOneResponse) {
    body = std::string(kMiB, 'r');
    start(64 * 1024);
    // All of them fit in one read of the 1024-byte buffer.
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

// Past the budget a connection whose output passes its floor takes no more requests until that
// output has left, far below the high-water mark; a client that holds nothing is served meanwhile,
// and the paused one gets every answer once it reads.
TEST_F(ConnectionTest, PastTheBudgetOutputAboveTheFloorPausesInputUntilTheQueueDrains) {
    body = std::string(16 * 1024, 'b');
    mOptions.memoryBudget = std::make_shared<net::MemoryBudget>(0);
    start(4096);
    ASSERT_TRUE(mPair->send(pipelined(24)));
    turns(50);
    EXPECT_GE(answered, 1);
    EXPECT_LE(answered, 8) << "24 answers stay below the high-water mark: only the budget stops it";
    const int paused = answered;

    body = "ok";
    test::TcpPair fresh(4096);
    const auto other = open(fresh.server, mOptionsInUse);
    ASSERT_TRUE(fresh.send(test::keptGet("/")));
    turns(5);
    EXPECT_EQ(fresh.readNow(), head(2, true) + "ok");
    EXPECT_EQ(answered, paused + 1);

    size_t received = 0;
    const size_t whole = paused * (16 * 1024 + head(16 * 1024, true).size()) +
                         (24 - paused) * (2 + head(2, true).size());
    for (int i = 0; i < 100000 && received < whole; ++i) {
        mLoop.runTurn(0ms);
        received += mPair->readNow().size();
    }
    EXPECT_EQ(answered, 25) << "resumed once drained";
    EXPECT_EQ(received, whole);
    EXPECT_EQ(mOptionsInUse->memoryBudget->used(), 0u);
}

// With many clients sending at once, one turn reads the first read of each and a bounded share
// beyond; the next turn goes on first with those that got nothing of the share.
TEST_F(ConnectionTest, ATurnReadsAShareAcrossItsConnectionsAndThoseThatGotNothingGoFirst) {
    constexpr int kClients = 40;
    // The clock moves at each look: a turn's share lasts about kShareReads reads.
    constexpr int kShareReads = 20;
    mClock.tick = net::kReadTimePerTurn / kShareReads;
    const std::string requests = pipelined(1000);
    Clients clients;
    ASSERT_NO_FATAL_FAILURE(openClients(clients, kClients, requests));
    const std::vector<int>& counts = clients.counts;
    const size_t request = requests.size() / 1000;
    mLoop.runTurn(0ms);
    const std::vector<int> first = counts;
    int read = 0;
    for (int i = 0; i < kClients; ++i) {
        EXPECT_GE(first[i], 1) << "every client with bytes gets a read in the turn of its event";
        read += first[i];
    }
    EXPECT_LE(read * request, (kShareReads + 2 * kClients) * net::kRecvBufferSize);
    const size_t oneRead = net::kRecvBufferSize / request + 1;

    mLoop.runTurn(0ms);
    int gotNothingAndRead = 0;
    for (int i = 0; i < kClients; ++i) {
        const bool gotNothing = static_cast<size_t>(first[i]) <= oneRead;
        if (!gotNothing) {
            EXPECT_EQ(counts[i], first[i]) << "client " << i << " got its share, others go first";
        }
        gotNothingAndRead += gotNothing && counts[i] > first[i];
    }
    EXPECT_GT(gotNothingAndRead, 0);

    for (int i = 0; i < 100000 && answered < kClients * 1000; ++i) {
        mLoop.runTurn(0ms);
    }
    EXPECT_EQ(answered, kClients * 1000) << "the rest in the turns after";
}

// A read owed to an event once the turn's share is spent answers one request: a turn with a
// thousand flooding clients stays short. What it leaves is answered in later turns, with no more
// bytes from the client, in order.
TEST_F(ConnectionTest, AReadBeyondTheShareAnswersOneRequestAndLeavesTheRestForLaterTurns) {
    constexpr int kClients = 10;
    constexpr int kRequests = 100;
    // The clock moves at each look: a turn's share lasts a few reads.
    mClock.tick = net::kReadTimePerTurn / 8;
    Clients clients;
    ASSERT_NO_FATAL_FAILURE(openClients(clients, kClients, pipelined(kRequests)));
    const std::vector<int>& counts = clients.counts;
    const auto& pairs = clients.pairs;
    mLoop.runTurn(0ms);
    const int answeredOne = static_cast<int>(std::count(counts.begin(), counts.end(), 1));
    EXPECT_GE(answeredOne, kClients - 2) << "all but those read within the share";

    std::vector<std::string> got(kClients);
    for (int turn = 0; turn < 1000 && answered < kClients * kRequests; ++turn) {
        mLoop.runTurn(0ms);
        for (int i = 0; i < kClients; ++i) {
            got[i] += pairs[i]->readNow();
        }
    }
    EXPECT_EQ(answered, kClients * kRequests);
    std::string expected;
    for (int i = 0; i < kRequests; ++i) {
        expected += head(body.size(), true) + body;
    }
    for (int i = 0; i < kClients; ++i) {
        got[i] += pairs[i]->readNow();
        EXPECT_EQ(got[i], expected) << "client " << i;
    }
}

TEST_F(ConnectionTest, EveryQueuedByteArrivesBeforeTheEndOfARejectedConnection) {
    body = std::string(5 * kMiB, 'b');
    start();
    // The answer is owed, then comes what the parser rejects, then junk the server never reads.
    ASSERT_TRUE(mPair->send(test::keptGet("/big") + "BAD\r\n\r\n" + std::string(100 * 1024, 'j')));
    bool ended = false;
    const std::string got = readToEnd(ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(mPair->error, 0) << "an orderly end of stream, not a reset";
    EXPECT_EQ(got, head(body.size(), true) + body + test::kBadRequest);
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
        {"idle after a kept request", test::keptGet("/")},
        // A whole request with nothing behind it closes at once (below).
        {"never closing after a Close response", test::get("/") + test::keptGet("/")},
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

// A closing answer closes once written, as nginx closes, when nothing of the client's can still
// be on its way; otherwise the server shuts its side and waits for the client's end, since a
// close with input arriving is a reset, which takes the unread end of the response with it.
TEST_F(ConnectionTest, AClosingAnswerLingersOnlyWhileTheClientMayStillSend) {
    // 1024 bytes in all, as the receive buffer: the read that took it may have left more behind.
    const std::string fillsTheRead = test::get("/", "X-Filler: " + std::string(994, 'f') + "\r\n");
    ASSERT_EQ(fillsTheRead.size(), mOptions.maxRecvBufferSize);
    struct Case {
        const char* name;
        std::string send;
        bool lingers;
    };
    const Case cases[] = {
        {"a whole request, nothing behind it", test::get("/"), false},
        {"behind kept requests", test::keptGet("/") + test::keptGet("/") + test::get("/"), false},
        {"a request pipelined behind it", test::get("/") + test::keptGet("/"), true},
        {"bytes behind it", test::get("/") + "x", true},
        {"a read that filled the buffer", fillsTheRead, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        ASSERT_TRUE(mPair->send(c.send));
        turns();
        EXPECT_EQ(mConnection->isOpen(), c.lingers);
        if (c.lingers) {
            EXPECT_EQ(mConnection->state(), net::TcpConnection::State::Lingering);
        }
        bool ended = false;
        const std::string got = readToEnd(ended, 200);
        EXPECT_TRUE(ended);
        EXPECT_EQ(mPair->error, 0) << "an orderly end of stream, not a reset";
        EXPECT_TRUE(got.ends_with(head(body.size(), false) + body)) << got;
    }

    // Input that comes while the answer is still queued: the end lingers all the same.
    body = std::string(4 * kMiB, 'q');
    start(16 * 1024);
    ASSERT_TRUE(mPair->send(test::get("/")));
    turns(3);
    ASSERT_EQ(mConnection->state(), net::TcpConnection::State::Ending);
    ASSERT_TRUE(mPair->send("more"));
    turns(3);
    bool ended = false;
    const std::string got = readToEnd(ended);
    EXPECT_EQ(got.size(), head(body.size(), false).size() + body.size());
    EXPECT_EQ(mConnection->state(), net::TcpConnection::State::Lingering);
    EXPECT_EQ(mPair->error, 0) << "an orderly end of stream, not a reset";
}

// A new connection is read at once, and joins the loop's watch only when it waits: whatever its
// first turn did, what the client sends next is read.
TEST_F(ConnectionTest, WhatComesAfterAConnectionsFirstTurnIsRead) {
    struct Case {
        const char* name;
        std::string first;
    };
    const Case cases[] = {
        {"nothing before the first read", ""},
        {"a kept request answered in it", test::keptGet("/")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        ASSERT_TRUE(mPair->send(c.first));
        turns();
        const std::string before = mPair->readNow();
        EXPECT_EQ(before, c.first.empty() ? "" : head(body.size(), true) + body);
        ASSERT_TRUE(mPair->send(test::get("/")));
        turns();
        bool ended = false;
        EXPECT_EQ(readToEnd(ended, 200), head(body.size(), false) + body);
        EXPECT_TRUE(ended);
    }
}

TEST_F(ConnectionTest, AClientThatKeepsReadingIsNotCutByTheIdleLimit) {
    mOptions.idleTimeout = 100ms;
    body = std::string(8 * kMiB, 'r');
    start(64 * 1024);
    ASSERT_TRUE(mPair->send(test::keptGet("/")));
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
    ASSERT_TRUE(mPair->send(test::keptGet("/")));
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

/// A sparse file of `size` bytes, open and already unlinked.
std::shared_ptr<const net::FileHandle> sparseFile(uint64_t size) {
    char name[] = "/tmp/orvane-sparse-XXXXXX";
    const int fd = ::mkstemp(name);
    ::unlink(name);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        return nullptr;
    }
    return std::make_shared<net::FileHandle>(fd);
}

const std::string kKeptRequest = test::keptGet("/");
constexpr int kBusyFrames = 20000;

size_t ConnectionTest::startBusy(Busy kind) {
    answered = 0;
    messages = 0;
    file = kind == Busy::FastReader ? sparseFile(32 * kMiB) : nullptr;
    fileSize = 32 * kMiB;
    start();
    if (kind == Busy::Pipelined) {
        EXPECT_TRUE(mPair->send(pipelined(3000)));
        return 0;
    }
    if (kind == Busy::FastReader) {
        EXPECT_TRUE(mPair->send(kKeptRequest));
        return head(fileSize, true).size() + fileSize;
    }
    EXPECT_TRUE(mPair->send(test::upgradeRequest("Sec-WebSocket-Key: k\r\n")));
    turns(2);
    mPair->readNow();
    std::string frames;
    for (int i = 0; i < kBusyFrames; ++i) {
        frames += test::clientFrame(0x81, "a");
    }
    EXPECT_TRUE(mPair->send(frames));
    return 0;
}

// One client that keeps its worker busy gets a bounded share of each turn, and the rest in the
// turns after: others on the same worker wait one share at most.
TEST_F(ConnectionTest, EachTurnBoundsTheWorkOneBusyClientGets) {
    const size_t readShare = net::kMaxReadsPerTurn * net::kRecvBufferSize;
    struct Case {
        const char* name;
        Busy kind;
    };
    for (const Case& c : {Case{"a client that keeps its socket full of requests", Busy::Pipelined},
                          Case{"a fast reader of a large file", Busy::FastReader},
                          Case{"a flood of one-byte frames", Busy::OneByteFrames}}) {
        SCOPED_TRACE(c.name);
        const size_t expectedBytes = startBusy(c.kind);
        size_t received = 0;
        int turnsTaken = 0;
        for (; turnsTaken < 5000; ++turnsTaken) {
            const int answeredBefore = answered;
            const int messagesBefore = messages;
            const size_t queuedBefore = mConnection->queuedCost();
            mLoop.runTurn(0ms);
            received += mPair->readNow().size();
            const size_t requestsRead = (answered - answeredBefore) * kKeptRequest.size();
            EXPECT_LE(requestsRead, readShare + kKeptRequest.size()) << "turn " << turnsTaken;
            EXPECT_LE((messages - messagesBefore) * 7u, readShare + 7) << "turn " << turnsTaken;
            if (c.kind == Busy::FastReader && turnsTaken > 0) {
                // What the file's queue lost this turn is what was written of it.
                EXPECT_LE(queuedBefore - mConnection->queuedCost(),
                          net::kMaxWritePerTurn + net::kSendfileChunk)
                    << "turn " << turnsTaken;
            }
            const bool done = c.kind == Busy::Pipelined    ? answered == 3000
                              : c.kind == Busy::FastReader ? received == expectedBytes
                                                           : messages == kBusyFrames;
            if (done) {
                break;
            }
        }
        EXPECT_LT(turnsTaken, 5000) << "the rest is done in the turns after";
        EXPECT_GT(turnsTaken, 1) << "more than one share was needed";
    }
}

TEST_F(ConnectionTest, AConnectionTheServerIsEndingIsClosedWithinTheLingerLimit) {
    mOptions.lingerTimeout = 100ms;
    // A handshaken WebSocket has no deadline; refused with 1009 while its client reads nothing
    // (output it asked for fills the socket), it is bounded all the same.
    mOptions.writeHighWater = 64 * kMiB;
    start(16 * 1024);
    ASSERT_TRUE(mPair->send(test::upgradeRequest("Sec-WebSocket-Key: k\r\n")));
    turns(2);
    mConnection->write(std::string(4 * kMiB, 'e'));
    ASSERT_TRUE(mPair->send(std::string("\x81\xFF\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10)));
    turns(3);
    EXPECT_EQ(mConnection->state(), net::TcpConnection::State::Ending);
    // The socket's buffers may still have taken some as the end began: that counts as progress
    // once, never again.
    advance(101ms);
    advance(101ms);
    EXPECT_FALSE(mConnection->isOpen()) << "a client that reads nothing holds it no longer";

    // A file that shrinks while input is paused: the connection lingers, and reads again, so the
    // client's end of stream closes it at once.
    mOptions.writeHighWater = 64 * 1024;
    auto shrinking = sparseFile(8 * kMiB);
    ASSERT_NE(shrinking, nullptr);
    file = shrinking;
    fileSize = 8 * kMiB;
    start(16 * 1024);
    ASSERT_TRUE(mPair->send(pipelined(4)));
    turns(3);
    ASSERT_EQ(mConnection->state(), net::TcpConnection::State::Paused);
    ASSERT_EQ(::ftruncate(shrinking->fd(), 1024), 0);
    bool ended = false;
    readToEnd(ended, 200);
    ::shutdown(mPair->client, SHUT_WR);
    turns(3);
    EXPECT_FALSE(mConnection->isOpen()) << "closed on the client's end, not at the linger limit";
}

// A message that needs room the budget lacks waits without looking again on a clock: the give
// that makes room, from whatever thread, resumes it on its own loop.
TEST_F(ConnectionTest, AMessageWaitingForRoomIsTakenOnceAGiveFromAnyThreadMakesIt) {
    constexpr size_t kBudget = 256 * 1024;
    mOptions.memoryBudget = std::make_shared<net::MemoryBudget>(kBudget);
    start();
    ASSERT_TRUE(mPair->send("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: "
                            "Upgrade\r\nSec-WebSocket-Key: k\r\n\r\n"));
    turns(2);
    mPair->readNow();
    net::MemoryAccount other(*mOptionsInUse->memoryBudget, 0);
    ASSERT_TRUE(other.tryGrow(kBudget));
    // Masked with a key of zeros: the payload is as sent.
    const size_t payload = 32 * 1024;
    ASSERT_TRUE(mPair->send(test::frameHeader(0x81, payload, true) + std::string(4, '\0') +
                            std::string(payload, 'm')));
    turns(5);
    EXPECT_EQ(messages, 0) << "no room for it";

    std::thread([&] { other.shrink(kBudget); }).join();
    turns(3);
    EXPECT_EQ(messages, 1) << "the clock never moved";
}

TEST_F(ConnectionTest, OutputBehindAGateLeavesInTheTurnItOpens) {
    start();
    auto gate = std::make_shared<net::OutputGate>();
    mConnection->write(std::string("before "));
    mConnection->writeGate(gate);
    mConnection->write(std::string("after"));
    turns(3);
    EXPECT_EQ(mPair->readNow(), "before ");
    EXPECT_TRUE(mConnection->isOpen());

    // Opened as a batch of trace lines opens it once written, from another thread's word.
    mLoop.post([gate] { gate->open(); });
    mLoop.runTurn(0ms);
    EXPECT_EQ(mPair->readNow(), "after") << "written in the turn the gate opened";
    EXPECT_EQ(mConnection->queuedCost(), 0U);
}

/// Sends `bytes` from `pair`'s client as the socket takes them, turning the loop meanwhile.
bool feed(test::TcpPair& pair, const std::string& bytes, const std::function<void()>& turn) {
    size_t sent = 0;
    for (int i = 0; i < 10000 && sent < bytes.size(); ++i) {
        const ssize_t took = ::send(pair.client, bytes.data() + sent, bytes.size() - sent,
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        sent += took > 0 ? static_cast<size_t>(took) : 0;
        turn();
    }
    return sent == bytes.size();
}

/// A frame header from the client, with a zero masking key: the payload goes as it is.
std::string maskedHeader(uint64_t length) {
    return test::frameHeader(0x82, length, true) + std::string(4, '\0');
}

// While room is wanted (a fresh client's frame finds the budget full), a holder that sent part of
// a large frame and went quiet is ended once it moved nothing for kHolderGrace, and the fresh
// frame, which waited for room, is then taken. Clients that keep reading their large output or
// sending their large frame, slowly, are never ended; one that stops reading is, in time.
TEST_F(ConnectionTest, WhenRoomIsWantedStalledHoldersAreEndedAndSteadyClientsAreNot) {
    mOptions.memoryBudget = std::make_shared<net::MemoryBudget>(1024 * 1024);
    const auto options = std::make_shared<net::ConnectionOptions>(mOptions);
    const auto turn = [this] { mLoop.runTurn(0ms); };
    const auto upgraded = [&](test::TcpPair& pair) {
        auto connection = open(pair.server, options);
        EXPECT_TRUE(feed(pair,
                         "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: "
                         "Upgrade\r\nSec-WebSocket-Key: k\r\n\r\n",
                         turn));
        turns(2);
        pair.readNow();
        return connection;
    };
    test::TcpPair stalledPair(16 * 1024);
    test::TcpPair readerPair(16 * 1024);
    test::TcpPair freshPair(16 * 1024);
    const auto stalled = upgraded(stalledPair);
    const auto reader = upgraded(readerPair);
    const auto fresh = upgraded(freshPair);

    ASSERT_TRUE(feed(stalledPair, maskedHeader(512 * 1024) + std::string(300 * 1024, 's'), turn));
    reader->write(std::string(400 * 1024, 'r'));
    ASSERT_TRUE(feed(freshPair, maskedHeader(300 * 1024) + std::string(300 * 1024, 'f'), turn));
    turns(5);
    ASSERT_EQ(messages, 0) << "the budget has no room for the fresh frame yet";

    // Time passes in steps far below the grace; the reader takes a little each step.
    size_t read = 0;
    for (int step = 0; step < 40 && messages == 0; ++step) {
        advance(50ms);
        read += readerPair.readNow(nullptr, 32 * 1024).size();
        turns(3);
        EXPECT_TRUE(reader->isOpen()) << "step " << step;
    }
    EXPECT_FALSE(stalled->isOpen()) << "it moved nothing while room was wanted";
    EXPECT_EQ(messages, 1) << "the fresh frame took the room it left";
    EXPECT_GT(read, 0u);
    // A reader with the kernel's own buffers, which announce room seldom, takes a quarter of a
    // MiB each step while room is wanted again and again: it is never ended.
    test::TcpPair steadyPair;
    const auto steady = upgraded(steadyPair);
    steady->write(std::string(32 * kMiB, 'r'));
    for (int step = 0; step < 40; ++step) {
        net::HolderRoster::roomWanted();
        advance(100ms);
        read += steadyPair.readNow(nullptr, 256 * 1024).size();
        ASSERT_TRUE(steady->isOpen()) << "step " << step;
    }
    EXPECT_GT(steady->queuedCost(), 0u) << "it was a holder throughout";

    // Once it stops reading, it is ended like any holder.
    for (int step = 0; step < 120 && steady->isOpen(); ++step) {
        net::HolderRoster::roomWanted();
        advance(100ms);
    }
    EXPECT_FALSE(steady->isOpen()) << "a client that reads nothing holds no room for good";

    // A client that keeps sending a large frame, slowly, is never ended either.
    test::TcpPair senderPair(16 * 1024);
    // Each piece leaves at once, not after the delayed acknowledgement of the last.
    const int noDelay = 1;
    ::setsockopt(senderPair.client, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    const auto sender = upgraded(senderPair);
    const int before = messages;
    ASSERT_TRUE(feed(senderPair, maskedHeader(24 * 16 * 1024), turn));
    for (int step = 0; step < 24; ++step) {
        net::HolderRoster::roomWanted();
        advance(100ms);
        ASSERT_TRUE(feed(senderPair, std::string(16 * 1024, 's'), turn));
        ASSERT_TRUE(sender->isOpen()) << "step " << step;
    }
    turns(3);
    EXPECT_EQ(messages, before + 1) << "its whole frame was taken";
}

} // namespace
