/*
 * Drives an HttpSession over a fake transport and checks what it writes, when it ends the
 * connection, which timeout it sets and what it hands to its callbacks. Bytes enter through
 * feed(), the fixture's callbacks record the request or message and usually answer, and the tests
 * then read the output and state from the transport. Fixture fields steer the callbacks and are
 * read at the moment of a call, so they may change while a session lives. The options and the body
 * limit are handed over in makeSession(), so a test that changes them calls it again. That call
 * replaces transport and session but keeps the recorded paths and messages.
 */
#include "net/http/http_session.h"

#include "net/http/http_session_handlers.h"
#include "support/fake_transport.h"
#include "support/requests.h"
#include "support/site_pages.h"
#include "support/ws_frames.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using net::HttpSession;
using test::keptGet;
using Type = net::WebSocketFormat::WebSocketFrameType;

/// A session over a fake transport whose HTTP callback answers each request with its path.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { makeSession(); }

    void makeSession() {
        mTransport = std::make_shared<test::FakeTransport>();
        mSession = std::make_shared<HttpSession>(mTransport, mOptions);
        net::HttpSessionHandlers handlers;
        // The path is recorded before anything can fail, so a request whose callback throws still
        // shows in `paths`. The body is the path in angle brackets, which tells the answers of
        // pipelined requests apart.
        handlers.setHttpCallback([this](const net::HTTPParser& parser, const HttpSession::Ptr& s) {
            paths.push_back(parser.getPath());
            if (parser.getPath() == "/throw") {
                throw std::runtime_error("handler failed");
            }
            net::HttpResponse response;
            response.setBody("<" + parser.getPath() + ">");
            response.addHeadValue("Connection", parser.isKeepAlive() ? "Keep-Alive" : "Close");
            // Runs after the default body and Connection value are in place, so a test can
            // override either of them or replace the whole response.
            if (reshape) {
                reshape(response);
            }
            if (answer) {
                s->send(parser, std::move(response));
            }
        });
        // A message is recorded before the callback decides whether to take it, so one left for
        // later appears in `messages` again when it is offered again.
        handlers.setWSCallback([this](const HttpSession::Ptr& s, Type type, const std::string& p) {
            messages.emplace_back(static_cast<int>(type), p);
            if (later > 0) {
                --later;
                return net::HttpSessionHandlers::Delivery::Later;
            }
            // The gate has to go in before the echo: only what is sent after it waits behind it.
            if (gated) {
                s->sendAfter(std::make_shared<net::OutputGate>());
            }
            if (echo) {
                s->send(std::make_shared<const std::string>(p));
            }
            return net::HttpSessionHandlers::Delivery::Taken;
        });
        handlers.setBodyLimit(bodyLimit);
        mSession->setHandlers(handlers);
        mSession->start();
    }

    /// Feeds `bytes` as one read, offered again after each message the session takes, as the
    /// connection offers them within its grant; returns what the session consumed.
    size_t feed(const std::string& bytes) {
        size_t consumed = 0;
        do {
            const auto verdict = mSession->onData(bytes.data() + consumed, bytes.size() - consumed);
            want = verdict.want;
            consumed += verdict.consumed;
            // A session that takes nothing would be offered the same bytes forever, so the loop
            // stops here. This is how backpressure shows: the returned count stays short of the
            // size.
            if (verdict.consumed == 0) {
                break;
            }
        } while (consumed < bytes.size() && want == net::TcpConnection::Handler::Want::More);
        return consumed;
    }

    // Builds the bytes the fixture's callback should cause. For "/a" the body is "</a>", so
    // Content-Length is 4.
    static std::string response(const std::string& path, bool keepAlive) {
        const std::string body = "<" + path + ">";
        return std::string("HTTP/1.1 200 OK\r\nConnection: ") +
               (keepAlive ? "Keep-Alive" : "Close") +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    net::ConnectionOptions mOptions;
    std::shared_ptr<test::FakeTransport> mTransport;
    HttpSession::Ptr mSession;
    std::vector<std::string> paths;
    // The frame type is kept as a plain number; a text message is recorded as 1, the opcode in the
    // low bits of its first byte 0x81.
    std::vector<std::pair<int, std::string>> messages;
    // The wish from the last offer made by feed(), by which a test tells a session that paused
    // from one that merely ran out of bytes.
    net::TcpConnection::Handler::Want want = net::TcpConnection::Handler::Want::More;
    bool echo = false;
    /// Whether the WebSocket callback puts a gate before what it sends.
    bool gated = false;
    /// How many more messages the WebSocket callback leaves for later.
    int later = 0;
    /// Changes each response before it is sent; with `answer` false, none is sent.
    std::function<void(net::HttpResponse&)> reshape;
    bool answer = true;
    /// The most body a request may bring; none without it.
    net::HTTPParser::BodyLimit bodyLimit = nullptr;
};

TEST_F(SessionTest, PipelinedRequestsAreAnsweredInOrder) {
    const std::string bytes = keptGet("/a") + keptGet("/b") + keptGet("/c");
    EXPECT_EQ(feed(bytes), bytes.size());
    EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b", "/c"}));
    EXPECT_EQ(mTransport->written(),
              response("/a", true) + response("/b", true) + response("/c", true));
    EXPECT_FALSE(mTransport->ended());
    EXPECT_EQ(mTransport->timeout, mOptions.idleTimeout);
}

// The connection decides how many messages a read is offered for: each offer takes one.
TEST_F(SessionTest, AnOfferTakesOneRequestAndLeavesTheRest) {
    const std::string bytes = keptGet("/a") + keptGet("/b");
    // Calls onData directly, because feed() would offer the rest again and so take the second
    // request as well.
    EXPECT_EQ(mSession->onData(bytes.data(), bytes.size()).consumed, keptGet("/a").size());
    EXPECT_EQ(paths, std::vector<std::string>{"/a"});
    EXPECT_EQ(mTransport->written(), response("/a", true));
}

TEST_F(SessionTest, NothingIsDispatchedAfterACloseResponseOrARejectedRequest) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"close verdict", keptGet("/a") + test::get("/last") + keptGet("/never"), {"/a", "/last"}},
        {"rejected", keptGet("/a") + "BAD\r\n\r\n" + keptGet("/never"), {"/a"}},
        {"a callback that throws",
         keptGet("/a") + keptGet("/throw") + keptGet("/never"),
         {"/a", "/throw"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // makeSession() leaves `paths` alone, so the previous case's requests have to be cleared
        // before this one is compared.
        paths.clear();
        makeSession();
        testing::internal::CaptureStderr();
        // The whole input counts as consumed although "/never" is not dispatched: once the session
        // is ending it swallows what follows instead of leaving it with the connection.
        EXPECT_EQ(feed(c.bytes), c.bytes.size());
        const std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_EQ(paths, c.paths);
        EXPECT_TRUE(mTransport->ended()) << "ends once what is queued is written";
        EXPECT_FALSE(mTransport->aborted);
        EXPECT_EQ(mTransport->writesAfterEnd(), 0u);
        // Later bytes are taken and dropped.
        EXPECT_EQ(feed(keptGet("/later")), keptGet("/later").size());
        EXPECT_EQ(paths, c.paths);
        // Only the throwing callback produces a diagnostic; a close response and a malformed
        // request end the connection without writing to stderr.
        EXPECT_EQ(diagnostics.empty(), std::string(c.name) != "a callback that throws");
    }
    // The transport here is that of the last case, the throwing callback: "/a" was answered before
    // it, and the request that threw got no answer at all.
    EXPECT_EQ(mTransport->written(), response("/a", true));
}

// The connection closes without waiting for the client's end only when the client has nothing
// more to send: the session says so only for a whole request with nothing behind it.
TEST_F(SessionTest, AClosingAnswerSaysWhetherTheClientMayStillSend) {
    using Rest = net::Transport::Rest;
    struct Case {
        const char* name;
        std::string bytes;
        Rest rest;
    };
    const Case cases[] = {
        {"a whole request", test::get("/a"), Rest::None},
        {"behind kept requests", keptGet("/a") + test::get("/b"), Rest::None},
        {"a request behind it", test::get("/a") + keptGet("/b"), Rest::MayFollow},
        {"a byte behind it", test::get("/a") + "G", Rest::MayFollow},
        // Its head alone was offered: the body past the limit is still to come.
        {"a body past its limit", test::request("POST", "/a", "Content-Length: 100\r\n"),
         Rest::MayFollow},
        {"rejected", "BAD\r\n\r\n", Rest::MayFollow},
        {"a callback that throws", test::get("/throw"), Rest::MayFollow},
    };
    // The limit of 10 refuses the declared length of 100 from the head alone, before a byte of the
    // body arrives. It is set before makeSession(), which passes it to the session.
    bodyLimit = [](const net::HTTPParser&) -> size_t { return 10; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeSession();
        testing::internal::CaptureStderr();
        feed(c.bytes);
        testing::internal::GetCapturedStderr();
        // The recorded `endRest` says something only once an end was asked for, so a case that did
        // not end stops the test.
        ASSERT_TRUE(mTransport->ended());
        EXPECT_EQ(mTransport->endRest, c.rest);
    }
}

// A balancer in front counts a connection closed without an answer as a failed server, so a
// rejected request is answered, with what was wrong, before its connection ends.
TEST_F(SessionTest, ARejectedRequestIsAnsweredWithWhyBeforeTheEnd) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string answer;
    };
    std::string largeHead = "GET /large HTTP/1.1\r\n";
    // Grows by 111 bytes a turn until the fields alone exceed the limit, so the rejection does not
    // hinge on the blank line added later.
    while (largeHead.size() <= net::kMaxHeadBytes) {
        largeHead += "X-Field: " + std::string(100, 'v') + "\r\n";
    }
    const Case cases[] = {
        {"malformed", "GET / HTTP/x.y\r\n\r\n", test::kBadRequest},
        {"a head past the limit", largeHead + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: Close\r\n"
         "Content-Length: 0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeSession();
        // Feeds slices of 1024 bytes, as a socket might deliver them, and stops at the end because
        // a head past the limit can be refused before its last slice.
        for (size_t at = 0; at < c.bytes.size() && !mTransport->ended(); at += 1024) {
            feed(c.bytes.substr(at, 1024));
        }
        EXPECT_EQ(mTransport->layout(), c.answer + "[end]") << "the end follows the answer";
        EXPECT_TRUE(paths.empty());
    }
}

// What the connection does next is read from the response that was sent, whatever the request
// asked: the header the client sees and the end cannot disagree.
TEST_F(SessionTest, TheConnectionGoesOnExactlyWhenTheSentResponseSaysKeepAlive) {
    struct Case {
        const char* name;
        bool asked;       ///< the request asks to keep the connection
        const char* sent; ///< the response's Connection value; nullptr for none
        bool abandoned;
        bool answered;
        bool goesOn;
    };
    const Case cases[] = {
        {"kept as asked", true, "Keep-Alive", false, true, true},
        {"closed as asked", false, "Close", false, true, false},
        {"a response that closes a kept request", true, "Close", false, true, false},
        {"a response that keeps a closing request", false, "Keep-Alive", false, true, true},
        {"a value in another case", true, "keep-alive", false, true, false},
        {"no Connection header", true, nullptr, false, true, false},
        {"an abandoned response", true, "Keep-Alive", true, true, false},
        {"no response at all", false, nullptr, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        paths.clear();
        makeSession();
        // The lambda refers to the current case, so it is set anew on each turn before any request
        // is fed.
        reshape = [&c](net::HttpResponse& response) {
            if (c.sent != nullptr) {
                response.addHeadValue("Connection", c.sent);
            } else {
                // The fixture has already set a Connection value, so a fresh response is the way
                // to have none. This also drops the body.
                response = net::HttpResponse();
            }
            // An abandoned response ends the connection even though its header still says
            // Keep-Alive.
            if (c.abandoned) {
                response.abandon();
            }
        };
        answer = c.answered;
        // Starting the session already set the idle timeout. Clearing it makes the later
        // comparison prove that handling these requests set it again.
        mTransport->timeout = {};
        // The second request is a probe: it reaches the callback only if the connection goes on
        // after the first, giving two paths instead of one. In the case without a response the
        // first request asks to close, yet the probe is still dispatched, since no response was
        // sent to say so.
        const std::string bytes = (c.asked ? keptGet("/a") : test::get("/a")) + keptGet("/b");
        EXPECT_EQ(feed(bytes), bytes.size());
        EXPECT_EQ(paths.size(), c.goesOn ? 2u : 1u);
        EXPECT_EQ(mTransport->ended(), !c.goesOn);
        if (c.goesOn) {
            EXPECT_EQ(mTransport->timeout, mOptions.idleTimeout);
        }
    }
}

// An end decided outside of input (a task of the layer above) reaches the connection at once, as
// no verdict carries it there.
TEST_F(SessionTest, AnEndAskedBetweenReadsReachesTheConnection) {
    feed(keptGet("/a"));
    ASSERT_FALSE(mTransport->ended());
    // No onData call follows before the check, so the end must reach the transport from within
    // this call.
    mSession->postShutdown();
    EXPECT_TRUE(mTransport->ended());
    EXPECT_EQ(feed(keptGet("/never")), keptGet("/never").size());
    EXPECT_EQ(paths, std::vector<std::string>{"/a"});
}

TEST_F(SessionTest, ACallbackThatThrowsIsReportedInOneLine) {
    testing::internal::CaptureStderr();
    feed(keptGet("/throw"));
    // The line closes with the what() text of the exception the fixture's callback threw. The
    // exact comparison also proves that nothing else is written to stderr.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "connection fake peer closed: handler failed\n");
}

TEST_F(SessionTest, HeadGetsTheHeadOfTheGetAndNoBody) {
    feed(test::request("HEAD", "/h", test::kKeepAlive) + keptGet("/h"));
    const std::string full = response("/h", true);
    // The last 4 bytes of the full answer are its body, "</h>". The HEAD answer keeps
    // Content-Length: 4 without them, and the GET answer starting right behind it shows that no
    // stray body byte was sent.
    EXPECT_EQ(mTransport->written(), full.substr(0, full.size() - 4) + full);
}

TEST_F(SessionTest, BackpressureLeavesTheRestForLater) {
    mTransport->blocked = true;
    const std::string bytes = keptGet("/a") + keptGet("/b");
    // Nothing is consumed while output is blocked, so the same bytes can be offered again
    // afterwards. The final list of paths shows that neither request was dispatched twice.
    EXPECT_EQ(feed(bytes), 0u);
    mTransport->blocked = false;
    EXPECT_EQ(feed(bytes), bytes.size());
    EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b"}));
}

// Out of descriptors the loop closes idle connections: only one kept between requests is.
TEST_F(SessionTest, OnlyAConnectionKeptBetweenRequestsIsIdle) {
    EXPECT_FALSE(mTransport->idle) << "its first request may be on its way";
    feed(keptGet("/a"));
    EXPECT_TRUE(mTransport->idle) << "kept after an answer";
    feed("GET /b HTTP/1.1\r\n");
    EXPECT_FALSE(mTransport->idle) << "a head being read";
    // Completes the head and brings two of the four body bytes; the "cd" fed next finishes the
    // request and makes the connection idle again.
    feed("Connection: Keep-Alive\r\nContent-Length: 4\r\n\r\nab");
    EXPECT_FALSE(mTransport->idle) << "a body being read";
    feed("cd");
    EXPECT_TRUE(mTransport->idle);
    feed(test::upgradeRequest(""));
    EXPECT_FALSE(mTransport->idle) << "a WebSocket session";
}

TEST_F(SessionTest, HeaderAndIdleDeadlinesFollowTheRequest) {
    EXPECT_EQ(mTransport->timeout, mOptions.idleTimeout) << "a connection that sent nothing";
    feed("GET / HTTP/1.1\r\n");
    EXPECT_EQ(mTransport->timeout, mOptions.headerTimeout);
    feed("Connection: Keep-Alive\r\nContent-Length: 4\r\n\r\nab");
    EXPECT_EQ(mTransport->timeout, mOptions.idleTimeout) << "between reads of a body";
    // The timeout already equals the idle value from the read before, so without clearing it the
    // next check could not tell whether "cd" renewed it.
    mTransport->timeout = {};
    feed("cd");
    EXPECT_EQ(mTransport->timeout, mOptions.idleTimeout) << "between requests";
}

TEST_F(SessionTest, AHeadThatExpectsContinueGetsItOnceBeforeItsBody) {
    const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string head = "POST /up HTTP/1.1\r\nConnection: Keep-Alive\r\n"
                             "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n";
    const std::string answer = response("/up", true);
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::string afterFirstRead;
        std::string written;
    };
    // In these cases the interim response goes out when an HTTP/1.1 head is complete, its body is
    // not empty and no body byte came in the same read. With "abcd" or even a faulty "zz" behind
    // the head it is skipped, since the client has evidently not waited.
    const Case cases[] = {
        {"the body in two reads after the head", {head, "ab", "cd"}, kContinue, kContinue + answer},
        {"the name and value in other cases",
         {"POST /up HTTP/1.1\r\nConnection: Keep-Alive\r\nEXPECT: 100-Continue\r\n"
          "Transfer-Encoding: chunked\r\n\r\n",
          "4\r\nabcd\r\n0\r\n\r\n"},
         kContinue,
         kContinue + answer},
        {"each of two pipelined requests",
         {keptGet("/a") + head, "abcd" + head, "abcd"},
         response("/a", true) + kContinue,
         response("/a", true) + kContinue + answer + kContinue + answer},
        {"the body in the head's read", {head + "abcd"}, answer, answer},
        {"no body to come",
         {"POST /up HTTP/1.1\r\nConnection: Keep-Alive\r\nExpect: 100-continue\r\n"
          "Content-Length: 0\r\n\r\n"},
         answer,
         answer},
        {"HTTP/1.0",
         {"POST /up HTTP/1.0\r\nConnection: Keep-Alive\r\nExpect: 100-continue\r\n"
          "Content-Length: 4\r\n\r\n",
          "abcd"},
         "",
         answer},
        {"after a Close response",
         {test::get("/a") + head, "abcd"},
         response("/a", false),
         response("/a", false)},
        {"a rejected head",
         {"POST http://h HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"},
         test::kBadRequest,
         test::kBadRequest},
        {"a rejected body",
         {"POST /up HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\nzz"},
         test::kBadRequest,
         test::kBadRequest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeSession();
        testing::internal::CaptureStderr();
        for (size_t i = 0; i < c.reads.size(); ++i) {
            EXPECT_EQ(feed(c.reads[i]), c.reads[i].size());
            if (i == 0) {
                // Checked after the first read alone, as the final output could not show whether
                // the interim response came before the body arrived or only with it.
                EXPECT_EQ(mTransport->written(), c.afterFirstRead);
            }
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(mTransport->written(), c.written);
    }
}

TEST_F(SessionTest, TheHandshakeIsAnsweredAndFramesFollowInTheSameRead) {
    const std::string bytes =
        test::upgradeRequest("sec-websocket-key: " + std::string(test::kRfcKey) + "\r\n") +
        test::clientFrame(0x81, "early");
    EXPECT_EQ(feed(bytes), bytes.size());
    EXPECT_EQ(mTransport->written(), test::rfcHandshakeResponse());
    EXPECT_EQ(messages, (std::vector<std::pair<int, std::string>>{{1, "early"}}));
    EXPECT_TRUE(paths.empty());
    // Starting the session set the idle timeout, so zero here means that the completed handshake
    // lifted the limit.
    EXPECT_EQ(mTransport->timeout, net::Transport::Duration::zero())
        << "a handshaken client may idle";
}

// A message the callback leaves for later is kept, nothing behind it is taken, and it is offered
// again, once, before input flows.
TEST_F(SessionTest, AMessageLeftForLaterComesAgainBeforeAnythingBehindIt) {
    feed(test::upgradeRequest("Sec-WebSocket-Key: k\r\n"));
    const std::string first = test::clientFrame(0x81, "one");
    const std::string second = test::clientFrame(0x81, "two");
    later = 1;
    // The session consumes "one" although the callback did not take it: the message is kept inside
    // the session, and the Pause verdict makes feed() stop before "two".
    const size_t taken = feed(first + second);
    EXPECT_EQ(want, net::TcpConnection::Handler::Want::Pause);
    EXPECT_EQ(taken, first.size()) << "what follows stays with the connection";
    EXPECT_EQ(messages, (std::vector<std::pair<int, std::string>>{{1, "one"}}));
    EXPECT_EQ(mTransport->resumed, 0);

    // `later` is back at 0, so the callback now takes the kept message, and only then does the
    // session ask the transport to resume reading.
    mSession->offerKeptMessage();
    EXPECT_EQ(messages, (std::vector<std::pair<int, std::string>>{{1, "one"}, {1, "one"}}));
    EXPECT_EQ(mTransport->resumed, 1);
    // With no message kept, this second call must neither reach the callback nor deliver "one" a
    // third time.
    mSession->offerKeptMessage();
    EXPECT_EQ(messages.size(), 2u) << "offered once";
    // The session never consumed "two", so it has to be fed again, just as the connection would
    // offer the bytes it still holds.
    EXPECT_EQ(feed(second), second.size());
    EXPECT_EQ(messages.back(), (std::pair<int, std::string>{1, "two"}));
}

// What a callback sends after a gate waits behind it: each gate stands between what came before
// and what follows, message by message, and after the handshake.
TEST_F(SessionTest, AGateStandsAmongTheBytesWhereItWasWritten) {
    echo = true;
    gated = true;
    const std::string bytes =
        test::rfcUpgradeRequest() + test::textFrame("one") + test::textFrame("two");
    EXPECT_EQ(feed(bytes), bytes.size());
    // The echo appears as bare text because the callback sends the payload as it is, without a
    // frame header. The handshake stands ahead of the first gate and so is not held up by it.
    EXPECT_EQ(mTransport->layout(), test::rfcHandshakeResponse() + "[gate]one[gate]two");
}

TEST_F(SessionTest, AnUpgradeWithoutAKeyIsEchoedButKeepsTheIdleLimit) {
    feed(test::upgradeRequest(""));
    // Without a key there is no handshake answer, yet the session has switched to WebSocket: the
    // frame fed below arrives as a message.
    EXPECT_EQ(mTransport->written(), "");
    mTransport->timeout = {};
    feed(test::clientFrame(0x81, "x"));
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(mTransport->timeout, mOptions.idleTimeout) << "renewed by every byte";
}

TEST_F(SessionTest, ATooLargeFrameOrMessageGetsClose1009AndTheEnd) {
    struct Case {
        const char* name;
        std::string frames;
    };
    const std::string piece(1000, 'p');
    // The first case sends only a header declaring 2501 bytes, one above the limit, so the refusal
    // rests on the declared length. In the second, pieces of 1000 bytes fit singly, but the third
    // brings the sum to 3000. None of them is marked final, so the refusal does not wait for the
    // message to be complete.
    const Case cases[] = {
        {"frame", test::frameHeader(0x81, 2501, true)},
        {"joined message", test::clientFrame(0x01, piece) + test::clientFrame(0x00, piece) +
                               test::clientFrame(0x00, piece)},
    };
    mOptions.maxWebSocketMessage = 2500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeSession();
        feed(test::upgradeRequest("Sec-WebSocket-Key: k\r\n"));
        // Removes the handshake from the log, so the layout below holds only the reaction to the
        // frames.
        mTransport->log.clear();
        EXPECT_EQ(feed(c.frames), c.frames.size());
        // 0x88 is a final close frame and 0x02 its payload length; 0x03F1 is 3 * 256 + 241 = 1009,
        // the status code for a message too big.
        EXPECT_EQ(mTransport->layout(), std::string("\x88\x02\x03\xF1", 4) + "[end]");
        EXPECT_TRUE(messages.empty());
    }
}

// Past the budget a head that would take its connection above the floor is refused for now and
// ends its connection, while an ordinary request on a connection that holds nothing is answered.
TEST_F(SessionTest, PastTheBudgetALargeHeadEndsItsConnectionAndAnOrdinaryOneIsAnswered) {
    // Uses up the entire budget before any request, so what is still accepted afterwards is
    // accepted without free room in it.
    mTransport->budget.force(mTransport->budget.limit());
    feed(keptGet("/small"));
    EXPECT_NE(mTransport->written().find("</small>"), std::string::npos);
    EXPECT_FALSE(mTransport->ended());

    mTransport->log.clear();
    std::string large = "GET /large HTTP/1.1\r\n";
    while (large.size() < 30000) {
        // The current size goes into the field name, so the names differ from one another.
        large += "X-Field-" + std::to_string(large.size()) + ": " + std::string(40, 'v') + "\r\n";
    }
    for (size_t at = 0; at < large.size() && !mTransport->ended(); at += 1024) {
        feed(large.substr(at, 1024));
    }
    EXPECT_TRUE(mTransport->ended());
    // The answer is 503 and not the 431 of a head past its limit, which shows that the budget
    // caused the refusal.
    EXPECT_EQ(mTransport->written(), "HTTP/1.1 503 Service Unavailable\r\nConnection: Close\r\n"
                                     "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(mTransport->account().held(), 0u) << "its storage is given back at once";
}

// Past the budget a large message from a client that holds nothing waits for room, its bytes left
// unread, and is echoed once there is room; a message within the floor never waits.
TEST_F(SessionTest, PastTheBudgetALargeMessageOfAClientThatHoldsNothingWaitsForRoom) {
    echo = true;
    feed(test::upgradeRequest("Sec-WebSocket-Key: k\r\n"));
    mTransport->log.clear();
    net::MemoryBudget& budget = mTransport->budget;
    budget.force(budget.limit());
    feed(test::clientFrame(0x81, std::string(2000, 's')));
    EXPECT_EQ(messages.size(), 1u) << "within the floor";

    const std::string frame = test::clientFrame(0x81, std::string(20000, 'm'));
    size_t at = 0;
    while (at < frame.size() && mTransport->awaitingRoom == 0) {
        // Near the pause feed() may take only part of a slice. Advancing by the consumed count
        // means the untaken bytes are offered again and none are skipped.
        at += feed(frame.substr(at, 1024));
    }
    EXPECT_EQ(mTransport->awaitingRoom, 1);
    EXPECT_EQ(want, net::TcpConnection::Handler::Want::Pause);
    EXPECT_FALSE(mTransport->ended()) << "not refused";
    EXPECT_EQ(messages.size(), 1u);

    // Returns what was forced above. The loop then goes on from `at`, where the session stopped
    // reading, so the frame's start is not sent twice.
    budget.give(budget.limit());
    while (at < frame.size()) {
        at += feed(frame.substr(at, 1024));
    }
    // Stops the test if the second message never came, because the next line indexes it.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].second, std::string(20000, 'm'));
    EXPECT_FALSE(mTransport->ended());
}

} // namespace
