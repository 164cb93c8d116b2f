// The server's own WebSocket callback. On a session over a fake transport: each echo is queued
// behind the gate of its message's trace lines. On real connections of one worker's loop that
// the test turns itself: the lines of every connection of a turn go out in one write, and their
// echoes after it, within the same turn.

#include "framework/http_server.h"

#include "framework/worker.h"
#include "net/http/http_session.h"
#include "net/http/http_session_handlers.h"
#include "net/loop/event_loop.h"
#include "net/stream/connection_options.h"
#include "net/stream/tcp_connection.h"
#include "support/fake_transport.h"
#include "support/requests.h"
#include "support/tcp_pair.h"
#include "support/ws_frames.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

/// How long a test waits for what must come: far beyond what a loaded machine takes.
constexpr std::chrono::milliseconds kPatience = 10s;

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

std::string traceOf(const std::string& payload) {
    return "frame enter of type:1\npayload is:" + payload + "\n";
}

/// Standard output of this process on a socket that keeps each write apart (SOCK_SEQPACKET), put
/// back once restored; the test reads the writes when it wants.
class RecordedOutput {
public:
    RecordedOutput() {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, mEnds) == 0) {
            std::fflush(stdout);
            mSaved = ::dup(STDOUT_FILENO);
            ::dup2(mEnds[0], STDOUT_FILENO);
        }
    }
    ~RecordedOutput() {
        restore();
        ::close(mEnds[0]);
        ::close(mEnds[1]);
    }
    RecordedOutput(const RecordedOutput&) = delete;
    RecordedOutput& operator=(const RecordedOutput&) = delete;

    bool ready() const { return mSaved >= 0; }
    /// Fills the socket with writes of its own until it takes no more; how many.
    size_t stall() const {
        size_t count = 0;
        while (::send(mEnds[0], "filler", 6, MSG_DONTWAIT) == 6) {
            ++count;
        }
        return count;
    }
    /// The writes that came and were not read yet, each whole, without waiting for more.
    std::vector<std::string> writes(size_t most = SIZE_MAX) const {
        std::vector<std::string> out;
        std::string buffer(1 << 20, '\0');
        ssize_t got = 0;
        while (out.size() < most &&
               (got = ::recv(mEnds[1], buffer.data(), buffer.size(), MSG_DONTWAIT)) >= 0) {
            out.emplace_back(buffer.data(), static_cast<size_t>(got));
        }
        return out;
    }
    /// Standard output is the test's again: what gtest prints from here on is seen.
    void restore() {
        if (mSaved >= 0) {
            ::dup2(mSaved, STDOUT_FILENO);
            ::close(mSaved);
            mSaved = -1;
        }
    }

private:
    int mEnds[2] = {-1, -1};
    int mSaved = -1;
};

/// Clients on connections of one worker's loop with the server's traced echo, each past its
/// handshake; the loop turns only when the test turns it. Standard output is recorded from the
/// start: the test checks what it recorded after restoring it.
class OneTurnOfEchoes : public ::testing::Test {
protected:
    static constexpr int kClients = 4;

    void SetUp() override {
        ASSERT_TRUE(mOutput.ready());
        mLoop.attach(std::make_unique<Worker>(mLoop));
        net::HttpSessionHandlers handlers;
        handlers.setWSCallback(&HTTPServer::wsEnterCallbackDefault);
        for (int i = 0; i < kClients; ++i) {
            mPairs.push_back(std::make_unique<test::TcpPair>());
            const auto connection = net::TcpConnection::create(mLoop, mPairs[i]->server, mOptions);
            const auto session = std::make_shared<net::HttpSession>(connection, *mOptions);
            session->setHandlers(handlers);
            connection->start(session);
            session->start();
            mPairs[i]->send(test::rfcUpgradeRequest());
        }
        for (const auto& pair : mPairs) {
            mHandshaken =
                mHandshaken && turnUntilRead(*pair, test::rfcHandshakeResponse().size()) ==
                                   test::rfcHandshakeResponse();
        }
    }

    /// Client i's two messages, sent in one write.
    static std::string first(int i) { return "c" + std::to_string(i) + " first"; }
    static std::string second(int i) { return "c" + std::to_string(i) + " second"; }
    void sendBoth() const {
        for (int i = 0; i < kClients; ++i) {
            mPairs[i]->send(test::textFrame(first(i)) + test::textFrame(second(i)));
        }
    }
    /// The lines of every client's messages, one client after the other in any order: true when
    /// `written` is exactly those, each client's whole and in order.
    static bool allLinesWhole(const std::string& written) {
        size_t total = 0;
        for (int i = 0; i < kClients; ++i) {
            const std::string lines = traceOf(first(i)) + traceOf(second(i));
            total += lines.size();
            if (written.find(lines) == std::string::npos) {
                return false;
            }
        }
        return written.size() == total;
    }
    static std::string echoes(int i) {
        return test::textEcho(first(i)) + test::textEcho(second(i));
    }

    /// Waits until every server end has input, so that one wait finds them all, then turns once.
    void oneTurn() {
        for (const auto& pair : mPairs) {
            pollfd entry{pair->server, POLLIN, 0};
            ::poll(&entry, 1, static_cast<int>(kPatience.count()));
        }
        mLoop.runTurn(0ms);
    }
    /// What `pair`'s client reads, up to `count` bytes, waiting at most `wait`; the loop does not
    /// turn meanwhile.
    static std::string read(const test::TcpPair& pair, size_t count,
                            std::chrono::milliseconds wait = kPatience) {
        std::string out;
        char buffer[4096];
        pollfd entry{pair.client, POLLIN, 0};
        while (out.size() < count && ::poll(&entry, 1, static_cast<int>(wait.count())) > 0) {
            const ssize_t got =
                ::recv(pair.client, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (got <= 0) {
                break;
            }
            out.append(buffer, static_cast<size_t>(got));
        }
        return out;
    }
    /// Turns the loop until `pair`'s client read `count` bytes, or patience runs out.
    std::string turnUntilRead(const test::TcpPair& pair, size_t count) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            mLoop.runTurn(1ms);
            out += read(pair, count - out.size(), 0ms);
        }
        return out;
    }

    /// Declared first: restored last, after the loop's connections closed.
    RecordedOutput mOutput;
    /// Last to go but the output: it closes the connections that live on it, then its worker.
    net::EventLoop mLoop;
    std::shared_ptr<const net::ConnectionOptions> mOptions =
        std::make_shared<net::ConnectionOptions>();
    std::vector<std::unique_ptr<test::TcpPair>> mPairs;
    bool mHandshaken = true;
};

TEST_F(OneTurnOfEchoes, TheLinesOfEveryConnectionGoInOneWriteAndTheirEchoesInTheSameTurn) {
    sendBoth();
    oneTurn();
    const std::vector<std::string> writes = mOutput.writes();
    // No turn more: what was not sent within the turn never comes.
    std::vector<std::string> echoed;
    for (int i = 0; i < kClients; ++i) {
        echoed.push_back(read(*mPairs[i], echoes(i).size()));
    }
    mOutput.restore();

    ASSERT_TRUE(mHandshaken);
    ASSERT_EQ(writes.size(), 1u) << "one write for the turn";
    EXPECT_TRUE(allLinesWhole(writes[0])) << writes[0];
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(echoed[i], echoes(i)) << "client " << i;
    }
}

TEST_F(OneTurnOfEchoes, NoEchoLeavesBeforeItsLinesAreWritten) {
    const size_t fillers = mOutput.stall();
    sendBoth();
    oneTurn();
    std::vector<std::string> early;
    for (const auto& pair : mPairs) {
        early.push_back(read(*pair, 1, 0ms));
    }
    // Room again: the lines go out, then the echoes.
    const std::vector<std::string> filled = mOutput.writes(fillers);
    std::vector<std::string> echoed;
    for (int i = 0; i < kClients; ++i) {
        echoed.push_back(turnUntilRead(*mPairs[i], echoes(i).size()));
    }
    const std::vector<std::string> writes = mOutput.writes();
    mOutput.restore();

    ASSERT_TRUE(mHandshaken);
    ASSERT_GT(fillers, 0u);
    EXPECT_EQ(filled.size(), fillers);
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(early[i], "") << "client " << i << " got its echo before its lines were written";
        EXPECT_EQ(echoed[i], echoes(i)) << "client " << i;
    }
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(allLinesWhole(writes[0])) << writes[0];
}

} // namespace
