// WebSocket echo over loopback: the handshake, framing and the trace on standard output. Each
// test captures file descriptor 1 of this process, where the server's workers write the trace.
// Traces of different connections could interleave, so a test only has one connection talking
// at a time.

#include "net/limits.h"
#include "support/server_fixture.h"
#include "support/ws_client.h"
#include "support/ws_frames.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using test::WsClient;
using Ms = WsClient::Ms;

/// Points descriptor 1 at an unlinked temporary file until restored.
class StdoutCapture {
public:
    StdoutCapture() {
        char name[] = "/tmp/orvane-ws-stdout-XXXXXX";
        mFile = ::mkstemp(name);
        ::unlink(name);
        std::fflush(stdout);
        mSaved = ::dup(STDOUT_FILENO);
        ::dup2(mFile, STDOUT_FILENO);
    }
    ~StdoutCapture() {
        restore();
        ::close(mFile);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string text() const {
        std::string out;
        char buffer[65536];
        off_t offset = 0;
        ssize_t got = 0;
        while ((got = ::pread(mFile, buffer, sizeof buffer, offset)) > 0) {
            out.append(buffer, static_cast<size_t>(got));
            offset += got;
        }
        return out;
    }

    void restore() {
        if (mSaved >= 0) {
            std::fflush(stdout);
            ::dup2(mSaved, STDOUT_FILENO);
            ::close(mSaved);
            mSaved = -1;
        }
    }

private:
    int mFile = -1;
    int mSaved = -1;
};

std::string traceOf(int type, const std::string& payload) {
    return "frame enter of type:" + std::to_string(type) + "\npayload is:" + payload + "\n";
}

/// Bytes that include NUL, CR, LF and high bytes, so nothing survives by accident.
std::string pattern(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>((i * 7 + 3) % 251);
    }
    return out;
}

class WebSocketEcho : public test::ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        if (!HasFatalFailure()) {
            mCapture.emplace();
        }
    }

    void TearDown() override {
        if (mCapture) {
            const std::string captured = mCapture->text();
            mCapture->restore();
            if (HasFailure()) {
                std::fprintf(stderr, "captured stdout (%zu bytes):\n%s\n", captured.size(),
                             captured.c_str());
            }
            mCapture.reset();
        }
        ServerFixture::TearDown();
    }

    /// What the server has traced so far. Complete for every message whose echo was read: each
    /// trace is written before its echo is queued.
    std::string trace() const { return mCapture->text(); }

    /// A connected client past the RFC handshake.
    std::unique_ptr<WsClient> upgraded() {
        auto client = std::make_unique<WsClient>(port());
        EXPECT_TRUE(client->isConnected());
        EXPECT_EQ(client->upgrade(), test::rfcHandshakeResponse());
        return client;
    }

    std::optional<StdoutCapture> mCapture;
};

// Compared without printing megabytes when they differ.
#define EXPECT_BYTES_EQ(actual, expected)                                                          \
    do {                                                                                           \
        const std::string a_ = (actual);                                                           \
        const std::string e_ = (expected);                                                         \
        if (a_.size() > 512 || e_.size() > 512) {                                                  \
            EXPECT_EQ(a_.size(), e_.size());                                                       \
            EXPECT_TRUE(a_ == e_) << "contents differ";                                            \
        } else {                                                                                   \
            EXPECT_EQ(a_, e_);                                                                     \
        }                                                                                          \
    } while (0)

TEST_F(WebSocketEcho, HandshakeAnswersWithTheAcceptOfTheKey) {
    WsClient client(port());
    ASSERT_TRUE(client.isConnected());
    ASSERT_TRUE(client.send(test::rfcUpgradeRequest()));
    EXPECT_EQ(client.readHead(), test::rfcHandshakeResponse());

    // Nothing else follows the handshake: the next bytes are the first echo.
    ASSERT_TRUE(client.send(test::textFrame("x")));
    EXPECT_EQ(client.read(3), "\x81\x01x");
    EXPECT_EQ(trace(), traceOf(1, "x"));
}

TEST_F(WebSocketEcho, MessagesAreTracedRawAndEchoedAsText) {
    const std::string cases[] = {"hello", "", "a\0b\nc\r\n\xff\x01 z"s};
    auto client = upgraded();
    std::string expectedTrace;
    for (const std::string& payload : cases) {
        SCOPED_TRACE(payload);
        ASSERT_TRUE(client->send(test::textFrame(payload)));
        EXPECT_EQ(client->read(2 + payload.size()), test::textEcho(payload));
        expectedTrace += traceOf(1, payload);
    }
    EXPECT_EQ(trace(), "frame enter of type:1\npayload is:hello\n"
                       "frame enter of type:1\npayload is:\n"
                       "frame enter of type:1\npayload is:a\0b\nc\r\n\xff\x01 z\n"s);
    EXPECT_EQ(trace(), expectedTrace);
}

TEST_F(WebSocketEcho, EveryFrameTypeIsTracedByNumberAndEchoedAsText) {
    struct Case {
        unsigned char firstByte;
        std::string payload;
        int tracedType;
    };
    const std::vector<Case> cases = {
        {0x81, "text", 1},     {0x82, "\x00\x01\xfe\xff"s, 2}, // binary: not checked as UTF-8
        {0x89, "ping?", 9},                                    // no pong is sent
        {0x8A, "pong!", 10},   {0x83, "reserved", 3}, // an unknown opcode is traced by its number
        {0xF1, "rsv bits", 1},                        // the reserved bits are ignored
    };
    auto client = upgraded();
    std::string expectedTrace;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tracedType);
        std::string frame = test::textFrame(c.payload);
        frame[0] = static_cast<char>(c.firstByte);
        ASSERT_TRUE(client->send(frame));
        EXPECT_EQ(client->read(2 + c.payload.size()), test::textEcho(c.payload));
        expectedTrace += traceOf(c.tracedType, c.payload);
    }
    EXPECT_EQ(trace(), expectedTrace);
}

TEST_F(WebSocketEcho, CloseFrameIsEchoedAsTextAndLeavesTheConnectionOpen) {
    auto client = upgraded();
    ASSERT_TRUE(client->send(test::clientFrame(0x88, "\x03\xE8")));
    EXPECT_EQ(client->read(4), "\x81\x02\x03\xE8");
    ASSERT_TRUE(client->send(test::textFrame("still open")));
    EXPECT_EQ(client->read(12), "\x81\x0Astill open");
    EXPECT_EQ(trace(), traceOf(8, "\x03\xE8") + traceOf(1, "still open"));
}

TEST_F(WebSocketEcho, FragmentsAcrossWritesAreJoinedAroundAPingAndEchoedWhole) {
    // The reader's own tests hold the cases of splitting and joining; this is the wiring: a
    // message in fragments sent in pieces, a ping between them, the echo in the long length form.
    const std::string payload = pattern(65536);
    const std::string fragments = test::fragmented(0x2, payload, 1000);
    // Each fragment frame is 1008 bytes: the ping goes between two of them, and the rest is
    // split in the middle of one.
    const size_t boundary = 30 * 1008;
    const size_t split = boundary + 5 * 1008 + 3;
    auto client = upgraded();
    ASSERT_TRUE(client->send(fragments.substr(0, boundary) + test::clientFrame(0x89, "p") +
                             fragments.substr(boundary, split - boundary)));
    EXPECT_EQ(client->read(3), test::textEcho("p")) << "the ping is echoed on its own";
    ASSERT_TRUE(client->send(fragments.substr(split)));
    EXPECT_BYTES_EQ(client->read(10 + payload.size()), test::textEcho(payload));
    EXPECT_BYTES_EQ(trace(), traceOf(9, "p") + traceOf(2, payload));
}

TEST_F(WebSocketEcho, UpgradeWithoutAKeyIsNotAnsweredButEchoes) {
    const std::string key(test::kRfcKey);
    for (const std::string& keyHeader : {""s, "Sec-WebSocket-Keys: " + key + "\r\n"}) {
        SCOPED_TRACE(keyHeader);
        WsClient client(port());
        ASSERT_TRUE(client.send(test::upgradeRequest(keyHeader)));
        ASSERT_TRUE(client.send(test::textFrame("no key")));
        // A handshake would come before the echo on the same connection.
        EXPECT_EQ(client.read(8), "\x81\x06no key");
    }
    EXPECT_EQ(trace(), traceOf(1, "no key") + traceOf(1, "no key"));
}

TEST_F(WebSocketEcho, KeyHeaderNameMatchesInAnyCase) {
    WsClient client(port());
    ASSERT_TRUE(client.send(
        test::upgradeRequest("sec-websocket-key: " + std::string(test::kRfcKey) + "\r\n")));
    EXPECT_EQ(client.readHead(), test::rfcHandshakeResponse());
}

TEST_F(WebSocketEcho, FramesInTheUpgradeWriteAreEchoed) {
    WsClient client(port());
    ASSERT_TRUE(client.send(test::rfcUpgradeRequest() + test::textFrame("early") +
                            test::textFrame("bird")));
    EXPECT_EQ(client.readHead(), test::rfcHandshakeResponse());
    EXPECT_EQ(client.read(13), "\x81\x05"
                               "early"
                               "\x81\x04"
                               "bird");
    EXPECT_EQ(trace(), traceOf(1, "early") + traceOf(1, "bird"));
}

TEST_F(WebSocketEcho, SingleFramesOfAnySizeUpToTheLimitAreEchoedWhole) {
    // As browsers send them: one frame per message, whatever its size.
    auto client = upgraded();
    std::string expectedTrace;
    for (const size_t size :
         {size_t{1016}, size_t{1017}, size_t{65536}, size_t{1} << 20, net::kMaxWebSocketMessage}) {
        SCOPED_TRACE(size);
        const std::string payload = pattern(size);
        ASSERT_TRUE(client->send(test::clientFrame(0x81, payload)));
        EXPECT_BYTES_EQ(client->read(test::textEcho(payload).size(), Ms(20000)),
                        test::textEcho(payload));
        expectedTrace += traceOf(1, payload);
    }
    EXPECT_BYTES_EQ(trace(), expectedTrace);
}

TEST_F(WebSocketEcho, AFramePastTheLimitIsRefusedWithCloseBeforeItsPayload) {
    // Only the headers are sent: the refusal cannot wait for the payload.
    const std::string pastLimit =
        test::frameHeader(0x81, net::kMaxWebSocketMessage + 1, true) + "\x01\x02\x03\x04"s;
    // Announces 2^64-1 bytes: the size check must not overflow.
    const std::string absurd = "\x81\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01\x02\x03\x04"s;

    auto bystander = upgraded();
    ASSERT_TRUE(bystander->send(test::textFrame("before")));
    EXPECT_EQ(bystander->read(8), "\x81\x06"
                                  "before");

    for (const std::string& frame : {pastLimit, absurd}) {
        SCOPED_TRACE(frame.size());
        auto client = upgraded();
        ASSERT_TRUE(client->send(frame));
        bool closed = false;
        EXPECT_EQ(client->readUntilClose(closed), "\x88\x02\x03\xF1");
        EXPECT_TRUE(closed);
    }

    ASSERT_TRUE(bystander->send(test::textFrame("after")));
    EXPECT_EQ(bystander->read(7), "\x81\x05"
                                  "after");
    EXPECT_EQ(trace(), traceOf(1, "before") + traceOf(1, "after"));
}

/// A site's own handler in place of the echo.
class SiteWebSocketHandler : public WebSocketEcho {
protected:
    void configureServer(HTTPServer& server) override {
        server.ws_handler = [](const net::HttpSession::Ptr& session,
                               net::WebSocketFormat::WebSocketFrameType opcode,
                               const std::string& payload) {
            HTTPServer::ws_send_text(session, std::to_string(static_cast<int>(opcode)) + ":" +
                                                  payload + payload);
        };
    }
};

TEST_F(SiteWebSocketHandler, TakesEveryMessageInPlaceOfTheTracedEcho) {
    auto client = upgraded();
    ASSERT_TRUE(client->send(test::textFrame("ab")));
    EXPECT_EQ(client->read(8), "\x81\x06"
                               "1:abab");
    std::string binary = test::textFrame(pattern(700));
    binary[0] = static_cast<char>(0x82);
    ASSERT_TRUE(client->send(binary));
    EXPECT_BYTES_EQ(client->read(4 + 1402), test::textEcho("2:" + pattern(700) + pattern(700)));
    EXPECT_EQ(trace(), "");
}

} // namespace
