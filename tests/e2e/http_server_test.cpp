// The HTTP front end end to end, in-process: real sockets against a server on an ephemeral port.

#include "framework/application.h"
#include "support/loopback_client.h"
#include "support/requests.h"
#include "support/server_fixture.h"
#include "support/site_pages.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using test::kNotFoundPage;
using test::kSitePage;

using Ms = std::chrono::milliseconds;
using namespace std::string_literals;

// 19 bytes with the line end. The hand-written Content-Length in the static file test depends on
// that count, so changing the text means changing the number there too.
const std::string kHello = "Hello from Orvane.\n";
// 4 MiB, or 4194304 bytes. The half-close and pipelining tests need a body that is still partly
// queued while the client acts, so a much smaller size would weaken them.
constexpr size_t kBigSize = 4 * 1024 * 1024;

// A reference to the helper function, not a copy of a result. Its second argument picks the
// Connection value: true for Keep-Alive, false for Close.
const auto& expectedResponse = test::responseFor;

/// Bytes no text editor would produce, so an offset or a dropped chunk cannot go unnoticed.
std::string bigContent() {
    // Sized up front, so the loop below overwrites each byte in place and never reallocates.
    std::string content(kBigSize, '\0');
    // The state of a xorshift generator. The seed must not be zero, because shifts and xors of
    // zero stay zero and the whole file would be one repeated byte. Being fixed, it gives the same
    // content on each run.
    uint32_t state = 2463534242u;
    for (char& byte : content) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Keeps the low 8 of the 32 state bits. The full state carries on to the next byte, so the
        // sequence does not repeat after 256 values.
        byte = static_cast<char>(state);
    }
    return content;
}

// Built on the first call and shared from then on, so the file on disk and the expected responses
// come from the same string. Returning a reference avoids copying 4 MiB at each use.
const std::string& bigFile() {
    static const std::string content = bigContent();
    return content;
}

class HttpServerTest : public test::ServerFixture {
protected:
    // Fills the served root with one file for each size that matters here: a short one, one of
    // zero bytes, and one too large to go out in a single write.
    void writeFiles() override {
        writeFile("/hello.txt", kHello);
        writeFile("/empty.txt", "");
        writeFile("/big.bin", bigFile());
    }
};

TEST_F(HttpServerTest, ASitePageRequestIsAnsweredByteForByteThenClosed) {
    bool closed = false;
    const std::string got = exchange(test::get("/"), &closed);

    const std::string expected =
        "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 185\r\n\r\n" + kSitePage;
    // 59 bytes of head and 185 of page. A page of another length stops the test here, before the
    // literal Content-Length above turns into a confusing mismatch.
    ASSERT_EQ(expected.size(), 244u);
    EXPECT_EQ(got, expected);
    // The equality above cannot tell a closed connection from one that merely went quiet, so the
    // end of stream is checked separately.
    EXPECT_TRUE(closed);
}

// Sends the same request twice over one connection. The reads go by size, since a kept connection
// gives no end of stream to read up to.
TEST_F(HttpServerTest, KeepAliveResponseLeavesTheConnectionOpenForTheNext) {
    test::LoopbackClient client(port());
    const std::string request = test::keptGet("/");
    const std::string expected =
        "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 185\r\n\r\n" + kSitePage;
    // Five bytes more than the closing form, because "Keep-Alive" is five characters longer than
    // "Close": 64 of head and 185 of page.
    ASSERT_EQ(expected.size(), 249u);

    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(client.send(request));
        EXPECT_EQ(client.receive(expected.size()), expected) << "round " << round;
        // Nothing more, and no end of stream: the connection waits for the next request.
        EXPECT_EQ(client.receiveFor(Ms(100)), "") << "round " << round;
    }
}

// The field name matches in any case but the value does not: "keep-alive" gets a closing response,
// while a lower-case "connection" with the value "Keep-Alive" is kept.
TEST_F(HttpServerTest, TheVerdictWantsTheExactValueUnderANameInAnyCase) {
    // The parser's own tests hold the whole table; this is the wiring to the connection.
    struct Case {
        std::string header;
        bool keepAlive;
    };
    const Case cases[] = {
        {"Connection: keep-alive\r\n", false},
        {"connection: Keep-Alive\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        // A fresh connection for each case, since the first case ends its own.
        test::LoopbackClient client(port());
        ASSERT_TRUE(client.send(test::get("/", c.header)));
        const std::string expected = expectedResponse(kSitePage, c.keepAlive);
        EXPECT_EQ(client.receive(expected.size()), expected);
        // Then nothing more, and the end of stream only after a closing response.
        bool closed = false;
        // A kept connection has to be watched for the whole wait to show that nothing happens, so
        // that wait is short. A closing one may take the full patience, as the end of stream is
        // what it waits for.
        EXPECT_EQ(client.receiveUntilClose(c.keepAlive ? Ms(300) : test::kPatience, &closed), "");
        EXPECT_EQ(closed, !c.keepAlive);
    }
}

// An HTTP/1.0 request that asks for Keep-Alive is kept like any other, and the status line of the
// answer still says HTTP/1.1. The second round proves that the connection really was reusable.
TEST_F(HttpServerTest, Http10KeepAliveIsKeptAndStillAnsweredAsHttp11) {
    test::LoopbackClient client(port());
    const std::string request = "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
    const std::string expected = expectedResponse(kSitePage, true);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(client.send(request));
        EXPECT_EQ(client.receive(expected.size()), expected) << "round " << round;
    }
    // Two requests gave two responses, and no stray bytes follow them.
    EXPECT_EQ(client.receiveFor(Ms(100)), "");

    // The version alone decides nothing either way.
    bool closed = false;
    // Without a Connection field the answer closes, just as it does for the HTTP/1.1 requests
    // without that field elsewhere in these tests.
    EXPECT_EQ(exchange("GET / HTTP/1.0\r\n\r\n", &closed), expectedResponse(kSitePage, false));
    EXPECT_TRUE(closed);
}

// A missing file is answered with the not-found page under status 200, not 404. The path of two
// segments with a query gets the site page instead.
TEST_F(HttpServerTest, StaticFilesAndTheNotFoundPageAreServedWhole) {
    struct Case {
        std::string path;
        std::string wire;
    };
    // Three of the responses are written out in full rather than built by the helper, so an error
    // in the helper's framing would show up here. The empty file still states a Content-Length of
    // 0.
    const std::vector<Case> cases = {
        {"/hello.txt",
         "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 19\r\n\r\n" + kHello},
        {"/empty.txt", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n"},
        {"/missing",
         "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 19\r\n\r\n" + kNotFoundPage},
        {"/asd/page?x=1", expectedResponse(kSitePage, false)},
    };
    for (const auto& c : cases) {
        bool closed = false;
        EXPECT_EQ(exchange(test::get(c.path), &closed), c.wire) << c.path;
        // With a closing response the stream must end right after the body, even for the empty
        // one, where there is no body at all.
        EXPECT_TRUE(closed) << c.path;
    }
}

// Three requests go out in one send. Comparing against the joined responses fixes both their order
// and that none is interleaved with another, whatever time each file or page takes to produce.
TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
    test::LoopbackClient client(port());
    ASSERT_TRUE(
        client.send(test::keptGet("/hello.txt") + test::keptGet("/") + test::keptGet("/missing")));
    const std::string expected = expectedResponse(kHello, true) +
                                 expectedResponse(kSitePage, true) +
                                 expectedResponse(kNotFoundPage, true);
    EXPECT_EQ(client.receive(expected.size()), expected);

    // Still open: one more, which closes it.
    ASSERT_TRUE(client.send(test::get("/empty.txt")));
    bool closed = false;
    // Reading up to the end of stream also shows that the three earlier answers left nothing
    // behind: any extra byte would come before this response and break the equality.
    EXPECT_EQ(client.receiveUntilClose(test::kPatience, &closed), expectedResponse("", false));
    EXPECT_TRUE(closed);
}

// The first response that says Close is the last one on its connection. Requests already received
// behind it are dropped, even when they ask for Keep-Alive.
TEST_F(HttpServerTest, NothingIsAnsweredAfterAClosingResponse) {
    bool closed = false;
    const std::string got = exchange(test::get("/") + test::keptGet("/hello.txt"), &closed);
    EXPECT_EQ(got, expectedResponse(kSitePage, false));
    EXPECT_TRUE(closed);

    // The same when the closing request is not the first.
    closed = false;
    const std::string second =
        exchange(test::keptGet("/hello.txt") + test::get("/") + test::keptGet("/missing"), &closed);
    // Two answers for three requests: the kept one, then the closing one. The request for
    // "/missing" gets nothing.
    EXPECT_EQ(second, expectedResponse(kHello, true) + expectedResponse(kSitePage, false));
    EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, RequestLargerThanTheReceiveBufferIsAnsweredOnce) {
    // One field line of 5012 bytes: 10 for the name and separator, 5000 for the value and 2 for
    // the line end. The request line and the fields around it come on top.
    const std::string filler = "X-Filler: " + std::string(5000, 'a') + "\r\n";
    bool closed = false;
    // Since the read runs to the end of stream, a second answer to the same request would appear
    // in it and fail the comparison.
    EXPECT_EQ(exchange(test::get("/hello.txt", filler), &closed), expectedResponse(kHello, false));
    EXPECT_TRUE(closed);
}

// The request is cut at each possible position, including inside the line ends, so the parser has
// to carry its state from one read to the next.
TEST_F(HttpServerTest, RequestSentOneByteAtATimeIsAnswered) {
    test::LoopbackClient client(port());
    const std::string request = test::keptGet("/hello.txt");
    for (char byte : request) {
        ASSERT_TRUE(client.send(std::string(1, byte)));
        // Without the pause the kernel could merge many bytes into one segment, and the server
        // would see a few large reads instead of single bytes.
        std::this_thread::sleep_for(Ms(1));
    }
    const std::string expected = expectedResponse(kHello, true);
    EXPECT_EQ(client.receive(expected.size()), expected);
    // Exactly one answer: a partial head must not have produced one of its own.
    EXPECT_EQ(client.receiveFor(Ms(100)), "");
}

// A body that no handler wants must still be consumed to its exact end. Otherwise its bytes would
// be parsed as the next request on the kept connection.
TEST_F(HttpServerTest, RequestBodyIsDroppedAndTheConnectionStaysUsable) {
    test::LoopbackClient client(port());
    // 1 MiB, so the body arrives over many reads and has to be skipped piece by piece.
    const std::string body(1024 * 1024, 'b');
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nConnection: Keep-Alive\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    // The POST to "/" gets the same page a GET gets, since the method does not choose the
    // response.
    const std::string first = expectedResponse(kSitePage, true);
    EXPECT_EQ(client.receive(first.size()), first);

    // A chunked body, with the next request right behind it.
    ASSERT_TRUE(client.send("POST /hello.txt HTTP/1.1\r\nConnection: Keep-Alive\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
                            test::keptGet("/missing")));
    // One chunk of 5 bytes, then the zero chunk and the blank line that ends the body. The GET
    // begins at the very next byte, so stopping a byte early or late would spoil the second
    // answer.
    const std::string rest = expectedResponse(kHello, true) + expectedResponse(kNotFoundPage, true);
    EXPECT_EQ(client.receive(rest.size()), rest);
    EXPECT_EQ(client.receiveFor(Ms(100)), "");
}

TEST_F(HttpServerTest, MethodPlaysNoPartButHeadGetsNoBody) {
    // The list holds plain C strings, so each pass builds its own std::string, which the
    // concatenation below needs.
    for (const std::string method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
        bool closed = false;
        const std::string got = exchange(
            method + " / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", &closed);
        EXPECT_EQ(got, expectedResponse(kSitePage, false)) << method;
        EXPECT_TRUE(closed) << method;
    }
    // A HEAD gets the head that the GET gets, Content-Length and all, and on a kept connection
    // the next response follows right after it.
    test::LoopbackClient client(port());
    // The s suffix makes these std::string objects, so the loop can bind a reference to each
    // without a conversion.
    for (const std::string& path : {"/"s, "/big.bin"s, "/hello.txt"s}) {
        // The GET sent along with the HEAD is what proves the framing: if the server sent any body
        // for the HEAD, the start of the next response would be out of place.
        ASSERT_TRUE(client.send("HEAD " + path + " HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n" +
                                test::keptGet("/hello.txt")));
        const std::string body = path == "/"            ? kSitePage
                                 : path == "/hello.txt" ? kHello
                                                        : bigFile();
        const std::string getResponse = expectedResponse(body, true);
        // Cuts the body off the end of the full GET response and leaves the head unchanged. For
        // "/big.bin" that head still says Content-Length: 4194304 although none of those bytes
        // follow.
        const std::string head = getResponse.substr(0, getResponse.size() - body.size());
        const std::string expected = head + expectedResponse(kHello, true);
        EXPECT_EQ(client.receive(expected.size()), expected) << path;
    }
    EXPECT_EQ(client.receiveFor(Ms(100)), "");
}

TEST_F(HttpServerTest, RejectedRequestIsAnsweredBadRequestAndClosed) {
    // The case that begins with a zero byte is built with an explicit length of 4, because a plain
    // C string would end before its first character.
    const std::vector<std::string> requests = {
        "GARBAGE\r\n\r\n",
        "GET / HTTP/1.1\r\nBad Header Line\r\n\r\n",
        "GET / HTTP/x.y\r\n\r\n",
        "GET http://example.com HTTP/1.1\r\n\r\n", // a target without a path
        std::string("\x00\x01\x02\x03", 4),
        // What ordinary clients send at times, and the parser refuses all the same.
        "GET /hello.txt?q=caf\xc3\xa9 HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n",
        "GET /hello.txt HTTP/1.1\r\nConnection: Keep-Alive\r\nX-Note: a\x7f\r\n\r\n",
        "QUERY /hello.txt HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n",
        "GET /hello.txt HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: Keep-Alive\r\n\r\n",
    };
    for (const auto& request : requests) {
        bool closed = false;
        // A valid kept request follows each bad one. Getting just the one error response shows
        // that the server does not try to find the next request after a rejection, and that an
        // accepted-looking Keep-Alive does not hold the connection open.
        EXPECT_EQ(exchange(request + test::keptGet("/hello.txt"), &closed), test::kBadRequest)
            << request;
        EXPECT_TRUE(closed) << request;
    }
}

// A rejection does not cancel what came before it: both earlier responses go out complete and in
// order, then the error, then the end of stream.
TEST_F(HttpServerTest, RequestsBeforeARejectedOneAreStillAnswered) {
    bool closed = false;
    const std::string got =
        exchange(test::keptGet("/hello.txt") + test::keptGet("/") + "GARBAGE\r\n\r\n", &closed);
    EXPECT_EQ(got, expectedResponse(kHello, true) + expectedResponse(kSitePage, true) +
                       test::kBadRequest);
    EXPECT_TRUE(closed);
}

// A space between a field name and its colon is refused outright. The 23 is the exact length of
// "GET /hello.txt HTTP/1.1" without its line end, so the number would fit if it were taken as a
// length.
TEST_F(HttpServerTest, ARequestHiddenInTheBodyOfASpacedLengthIsNeverAnswered) {
    // Read as a length, "Content-Length : 23" would take the GET's request line as the POST's
    // body: the POST gets no answer and the GET never arrives.
    const std::string smuggling = "POST / HTTP/1.1\r\nConnection: Keep-Alive\r\n"
                                  "Content-Length : 23\r\n\r\nGET /hello.txt HTTP/1.1\r\n\r\n";
    bool closed = false;
    // The kept request in front shows that the connection was working. The POST then gets the
    // error response, and the hidden GET gets no answer of its own.
    EXPECT_EQ(exchange(test::keptGet("/") + smuggling, &closed),
              expectedResponse(kSitePage, true) + test::kBadRequest);
    EXPECT_TRUE(closed);
}

// An upgrade request takes one of two ways: with a key it is answered 101, without one it is met
// with silence. In neither case may the ordinary page for the path appear.
TEST_F(HttpServerTest, UpgradeRequestNeverGetsAnHttpResponse) {
    {
        test::LoopbackClient client(port());
        ASSERT_TRUE(client.send(test::rfcUpgradeRequest()));
        // The handshake's status line, then whatever follows it.
        std::string got = client.receive(std::string("HTTP/1.1 101 ").size());
        // The call above waits for the 13 bytes of the status line. This one collects whatever
        // else comes within 300 ms, so a page sent after the handshake would be caught as well.
        got += client.receiveFor(Ms(300));
        // With a start position of 0, rfind can match at index 0 alone, which makes this a test
        // for a prefix.
        EXPECT_EQ(got.rfind("HTTP/1.1 101 ", 0), 0u) << got;
        EXPECT_EQ(got.find("200 OK"), std::string::npos) << got;
    }
    {
        // Without a key there is no handshake either, and still no page.
        test::LoopbackClient client(port());
        ASSERT_TRUE(client.send(test::upgradeRequest("")));
        // Checks for silence and leaves open whether the connection ends.
        EXPECT_EQ(client.receiveFor(Ms(300)), "");
    }
}

TEST_F(HttpServerTest, AnUpgradeToAnotherProtocolIsServedAsThePlainRequest) {
    // As Java's HttpClient and curl --http2 ask, on every request.
    bool closed = false;
    // The Connection value here is a list without Keep-Alive, so the answer is the normal file
    // response in its closing form, with no trace of the upgrade in it.
    EXPECT_EQ(exchange(test::get("/hello.txt",
                                 "Connection: Upgrade, HTTP2-Settings\r\n"
                                 "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n"),
                       &closed),
              expectedResponse(kHello, false));
    EXPECT_TRUE(closed);
}

// 64 connections of 50 requests each make 3200 exchanges. Each thread owns its client, and the
// threads share nothing but the two counters and the read-only table.
TEST_F(HttpServerTest, ManyClientsAtOnceGetExactResponses) {
    constexpr int kClients = 64;
    constexpr int kRequests = 50;
    const std::vector<std::pair<std::string, std::string>> rotation = {
        {"/", expectedResponse(kSitePage, true)},
        {"/hello.txt", expectedResponse(kHello, true)},
        {"/missing", expectedResponse(kNotFoundPage, true)},
        {"/empty.txt", expectedResponse("", true)},
    };
    // Atomic because all the client threads increment them at once.
    std::atomic<int> good{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // The client number is captured by value, since the loop goes on changing it while the
        // thread runs. The rest is captured by reference, which holds because the threads are
        // joined before those variables go away.
        clients.emplace_back([&, c] {
            test::LoopbackClient client(port());
            for (int r = 0; r < kRequests; ++r) {
                // Shifting by the client number makes neighbours ask for different things at the
                // same time. Client 3 in its round 2 takes entry 5 % 4 = 1, which is "/hello.txt",
                // while client 4 takes entry 2.
                const auto& [path, wire] = rotation[static_cast<size_t>(c + r) % rotation.size()];
                if (client.send(test::keptGet(path)) &&
                    client.receive(wire.size(), Ms(5000)) == wire) {
                    ++good;
                } else {
                    // A failed exchange is counted and the loop goes on, so each client adds
                    // exactly 50 to the two counters together.
                    ++bad;
                }
            }
        });
    }
    for (auto& client : clients) {
        // The counters are final once all threads have been joined, so the checks must stay below
        // this loop.
        client.join();
    }
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(good.load(), kClients * kRequests);
}

// The client shuts its sending side right after the request. The server sees an end of stream on
// its reads and must not take that as a reason to drop the response it still owes.
TEST_F(HttpServerTest, HalfClosedClientStillGetsTheWholeResponse) {
    {
        test::LoopbackClient client(port());
        ASSERT_TRUE(client.send(test::get("/")));
        client.shutdownWrite();
        bool closed = false;
        EXPECT_EQ(client.receiveUntilClose(test::kPatience, &closed),
                  expectedResponse(kSitePage, false));
        EXPECT_TRUE(closed);
    }
    {
        // Kept alive and large: the end of stream arrives while most of it is still queued.
        test::LoopbackClient client(port());
        ASSERT_TRUE(client.send(test::keptGet("/big.bin")));
        client.shutdownWrite();
        bool closed = false;
        const std::string got = client.receiveUntilClose(Ms(5000), &closed);
        // Compares inside EXPECT_TRUE, so a failure prints the size received instead of two
        // strings of 4 MiB.
        EXPECT_TRUE(got == expectedResponse(bigFile(), true)) << "got " << got.size() << " bytes";
    }
}

TEST_F(HttpServerTest, AClientPipeliningBehindACloseGetsEveryByteOfItsResponse) {
    // The client goes on sending behind its closing request: while the response is still queued
    // and again after the server has shut its side, with the end of the response still unread.
    // A socket closed while such bytes can still arrive answers them with a reset, and the reset
    // takes the unread end of the response with it.
    for (const std::string& path : {"/big.bin"s, "/"s}) {
        // The big file covers a response that backs up in the server, the site page one that is
        // finished at once.
        const std::string expected = expectedResponse(path == "/" ? kSitePage : bigFile(), false);
        test::LoopbackClient client(port());
        ASSERT_TRUE(client.send(test::get(path) + test::keptGet("/hello.txt")));
        // Turns false at the first failed send and stays so, which also stops any later burst. It
        // is judged at the end, once the response has been read.
        bool sent = true;
        // One burst: up to 20 sends, each a complete request followed by 1000 bytes of filler,
        // with a pause on either side so that the server reacts to the state before and after it.
        const auto sendMore = [&] {
            std::this_thread::sleep_for(Ms(200));
            for (int i = 0; i < 20 && sent; ++i) {
                sent = client.send(test::keptGet("/hello.txt") + std::string(1000, 'x'));
            }
            std::this_thread::sleep_for(Ms(200));
        };
        // Nothing has been read yet, so most of the big response is still waiting in the server
        // while this burst arrives.
        sendMore();
        // All but the last 64 KiB: the rest is in the socket buffers, so the server has shut.
        std::string got =
            client.receive(expected.size() - std::min<size_t>(expected.size(), 65536), Ms(10000));
        // Now the end of the response is still unread on the client's side. For "/" the whole
        // 244-byte response is below 64 KiB, so the receive above asked for zero bytes and all of
        // it is at stake here.
        sendMore();
        bool closed = false;
        got += client.receiveUntilClose(Ms(10000), &closed);
        EXPECT_TRUE(sent) << path << ": the server reset the connection";
        EXPECT_EQ(got.size(), expected.size()) << path;
        EXPECT_TRUE(got == expected) << path;
        EXPECT_TRUE(closed) << path;
        // The bytes could all be there and the stream still end in a reset, so the way it ended is
        // checked on its own.
        EXPECT_EQ(client.endError(), 0) << path << ": an orderly end of stream, not a reset";
    }
}

TEST_F(HttpServerTest, BigStaticFileArrivesWholeAndExact) {
    test::LoopbackClient client(port());
    // Two big ones and a small one behind them: partial writes must resume at the right byte.
    ASSERT_TRUE(
        client.send(test::keptGet("/big.bin") + test::keptGet("/big.bin") + test::keptGet("/")));
    const std::string expected = expectedResponse(bigFile(), true) +
                                 expectedResponse(bigFile(), true) +
                                 expectedResponse(kSitePage, true);
    const std::string got = client.receive(expected.size(), Ms(10000));
    // Must stop the test on a difference, because std::mismatch below walks the expected string
    // for the full length of the received one and has no end of its own to stop at.
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "first difference at byte "
                                 << std::mismatch(got.begin(), got.end(), expected.begin()).first -
                                        got.begin();
}

// One steady client keeps asking while 20 others request the big file and go away without reading
// it. The steady one must not miss a single answer, and the server must still deliver a big
// response afterwards.
TEST_F(HttpServerTest, ClientLeavingBeforeItsBigResponseDoesNotDisturbOthers) {
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> good{0};
    std::thread steady([&] {
        test::LoopbackClient client(port());
        const std::string wire = expectedResponse(kHello, true);
        while (!stop) {
            // Each pass is one full exchange on the same connection, so an error that hit it would
            // show as a wrong or missing answer.
            if (client.send(test::keptGet("/hello.txt")) && client.receive(wire.size()) == wire) {
                ++good;
            } else {
                ++bad;
                // Gives up after the first failure. One is enough to fail the test, and the same
                // connection could hardly give a meaningful result after it.
                return;
            }
        }
    });
    // Answered before the first leaves, however late its thread starts on a loaded machine.
    const auto until = std::chrono::steady_clock::now() + test::kPatience;
    // Ends on a failure or after the patience as well, so a server that does not answer cannot
    // hang the test here.
    while (good == 0 && bad == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(Ms(1));
    }

    for (int i = 0; i < 20; ++i) {
        test::LoopbackClient leaver(port());
        ASSERT_TRUE(leaver.send(test::keptGet("/big.bin")));
        // Even passes reset the connection, because a linger time of zero makes close discard what
        // is unsent and send a reset. Odd passes first take up to 1000 bytes. In both the client
        // goes out of scope with nearly all of its response outstanding.
        if (i % 2 == 0) {
            // Reset instead of an orderly close.
            const linger abort{1, 0};
            ::setsockopt(leaver.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        } else {
            leaver.receive(1000);
        }
    }

    test::LoopbackClient reader(port());
    ASSERT_TRUE(reader.send(test::keptGet("/big.bin")));
    const std::string expected = expectedResponse(bigFile(), true);
    // Read in full by a client that stays, which shows that the 20 abandoned transfers left the
    // file itself servable.
    EXPECT_TRUE(reader.receive(expected.size(), Ms(10000)) == expected);

    // Has to come before the join, since the steady thread leaves its loop on this flag or on a
    // failure.
    stop = true;
    steady.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(good.load(), 0);
}

TEST_F(HttpServerTest, FilesAreServedFreshAfterEveryRewriteAndRename) {
    const auto path = mRoot / "hello.txt";
    // In the same directory as the target, so the rename stays within one filesystem and replaces
    // the file in a single step.
    const auto staged = mRoot / "staged.tmp";
    test::LoopbackClient client(port());
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // In place, keeping the size (so only the contents and times can tell), then growing.
        std::string content = "round " + std::to_string(100 + round) + " in place..\n";
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before the request goes out. Counting from 100 keeps the number at three
        // digits, so each of the 40 in-place texts has 21 bytes.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        ASSERT_TRUE(client.send(test::keptGet("/hello.txt")));
        EXPECT_EQ(client.receive(expectedResponse(content, true).size()),
                  expectedResponse(content, true));
        // Replaced by a rename: another file under the same name.
        content = "renamed " + std::string(static_cast<size_t>(round % 7) * 100 + 1, 'r');
        // The length is 8 plus round % 7 * 100 + 1, so round 0 writes 9 bytes, round 3 writes 309
        // and round 7 is back to 9. As above, the file is closed before the next statement renames
        // it.
        std::ofstream(staged, std::ios::binary) << content;
        std::filesystem::rename(staged, path);
        ASSERT_TRUE(client.send(test::keptGet("/hello.txt")));
        EXPECT_EQ(client.receive(expectedResponse(content, true).size()),
                  expectedResponse(content, true));
    }
    // Gone, or no longer a regular file: the 404 page.
    std::filesystem::remove(path);
    ASSERT_TRUE(client.send(test::keptGet("/hello.txt")));
    EXPECT_EQ(client.receive(expectedResponse(kNotFoundPage, true).size()),
              expectedResponse(kNotFoundPage, true));
    // The name exists again but is a directory, and the answer is the same page as for a name that
    // is gone.
    std::filesystem::create_directory(path);
    ASSERT_TRUE(client.send(test::keptGet("/hello.txt")));
    EXPECT_EQ(client.receive(expectedResponse(kNotFoundPage, true).size()),
              expectedResponse(kNotFoundPage, true));
}

/// Files that each worker keeps (a small one's bytes, a larger one's descriptor), each changed on
/// disk in a way the kernel reports differently. Every version has the same size.
class ChangedFilesTest : public test::ServerFixture {
protected:
    // One way of changing a file. The function is a plain pointer, so the lambdas capture nothing
    // and get the fixture as an argument to reach its paths.
    struct Change {
        const char* what;
        /// Puts `bytes` in the place of `dir`/f.bin.
        void (*apply)(ChangedFilesTest& t, const std::string& dir, const std::string& bytes);
    };
    // The order matters: TearDown() takes the third entry by its index. The names matter too, as
    // they become part of the directory names.
    static const std::vector<Change>& changes() {
        static const std::vector<Change> all = {
            {"in-place",
             [](ChangedFilesTest& t, const std::string& dir, const std::string& bytes) {
                 // Same inode, same size, within the second of the read before.
                 std::fstream(t.mRoot / dir / "f.bin",
                              std::ios::binary | std::ios::in | std::ios::out)
                     << bytes;
             }},
            {"renamed-over",
             [](ChangedFilesTest& t, const std::string& dir, const std::string& bytes) {
                 // The new bytes are complete and closed under another name before the rename, so
                 // f.bin is never seen half written.
                 std::ofstream(t.mRoot / dir / "staged.tmp", std::ios::binary) << bytes;
                 std::filesystem::rename(t.mRoot / dir / "staged.tmp", t.mRoot / dir / "f.bin");
             }},
            {"linked-outside",
             [](ChangedFilesTest& t, const std::string& dir, const std::string& bytes) {
                 // Writes through the second hard link, which lies beside the served root. Both
                 // names share one inode, so f.bin has the new bytes although nothing touched it
                 // by its own name.
                 std::fstream(t.outside(dir), std::ios::binary | std::ios::in | std::ios::out)
                     << bytes;
             }},
            {"made-again",
             [](ChangedFilesTest& t, const std::string& dir, const std::string& bytes) {
                 // Unlike the rename, this leaves a moment without any f.bin, and what follows is
                 // a newly created file under the old name.
                 std::filesystem::remove(t.mRoot / dir / "f.bin");
                 std::ofstream(t.mRoot / dir / "f.bin", std::ios::binary) << bytes;
             }},
            {"directory-replaced",
             [](ChangedFilesTest& t, const std::string& dir, const std::string& bytes) {
                 // The second change of a directory finds the copy left by the first. It has to
                 // go, because a directory cannot be renamed onto one that is not empty.
                 std::filesystem::remove_all(t.mRoot / (dir + ".old"));
                 // The old f.bin lives on unchanged under the ".old" name, so whoever still holds
                 // it can go on reading the old bytes without an error.
                 std::filesystem::rename(t.mRoot / dir, t.mRoot / (dir + ".old"));
                 t.writeFile("/" + dir + "/f.bin", bytes);
             }},
        };
        return all;
    }
    // One size for each way of keeping a file: 100 bytes for kept contents, 20 KiB for a kept
    // descriptor.
    static std::vector<size_t> sizes() { return {100, 20 * 1024}; }
    static std::string dirOf(const Change& change, size_t size) {
        return std::string(change.what) + "-" + std::to_string(size);
    }
    // Pads the tag with dots to the full size, so version("first", 100) is the word and 95 dots.
    // The size therefore never gives a change away. The tag must be shorter than the size, or it
    // would be cut.
    static std::string version(const std::string& tag, size_t size) {
        std::string bytes = tag;
        bytes.resize(size, '.');
        return bytes;
    }
    // A sibling of the served root, made by extending its name. It is outside what is served, yet
    // next to it, since a hard link needs both names on one filesystem.
    std::filesystem::path outside(const std::string& dir) const {
        return mRoot.string() + "-outside-" + dir;
    }

    void writeFiles() override {
        for (const Change& change : changes()) {
            for (const size_t size : sizes()) {
                const std::string dir = dirOf(change, size);
                writeFile("/" + dir + "/f.bin", version("first", size));
                if (std::string(change.what) == "linked-outside") {
                    // Creating a hard link fails if the name is taken, so a leftover goes first.
                    // Removing a name that does not exist is no error.
                    std::filesystem::remove(outside(dir));
                    std::filesystem::create_hard_link(mRoot / dir / "f.bin", outside(dir));
                }
            }
        }
    }
    // The extra links lie beside the root, so they are removed here one by one. Index 2 must
    // remain the "linked-outside" entry.
    void TearDown() override {
        for (const size_t size : sizes()) {
            std::filesystem::remove(outside(dirOf(changes()[2], size)));
        }
        test::ServerFixture::TearDown();
    }
};

TEST_F(ChangedFilesTest, TheNextRequestAfterAChangeGetsTheNewBytes) {
    test::LoopbackClient client(port());
    // One exchange on the shared connection. Since all versions of a file have the same length, a
    // stale answer fills this read exactly and differs in its bytes alone, and the next exchange
    // still starts in the right place.
    const auto get = [&client](const std::string& dir, const std::string& bytes) {
        const std::string expected = expectedResponse(bytes, true);
        EXPECT_TRUE(client.send(test::keptGet("/" + dir + "/f.bin")));
        const std::string got = client.receive(expected.size());
        EXPECT_TRUE(got == expected) << got.substr(0, 100);
    };
    for (const Change& change : changes()) {
        for (const size_t size : sizes()) {
            const std::string dir = dirOf(change, size);
            SCOPED_TRACE(dir);
            // The second request is served from what the worker kept.
            get(dir, version("first", size));
            get(dir, version("first", size));
            // Two changes in a row, because the second must be noticed for a copy that was itself
            // taken after a change. The two requests after each one cover the fresh read and the
            // kept copy.
            for (const char* tag : {"second", "third"}) {
                change.apply(*this, dir, version(tag, size));
                get(dir, version(tag, size));
                get(dir, version(tag, size));
            }
        }
    }
}

/// A file far larger than memory, and a route that throws.
class HugeAndFaultyTest : public test::ServerFixture {
protected:
    // 1099511627776 bytes. The shift is done in 64 bits, as it would overflow an int.
    static constexpr uint64_t kTiB = uint64_t{1} << 40;

    void writeFiles() override {
        writeFile("/hello.txt", kHello);
        writeFile("/huge.img", "");
        // Extends the empty file without writing any data, so on a filesystem with sparse files it
        // takes up almost no disk space.
        std::filesystem::resize_file(mRoot / "huge.img", kTiB);
    }

    void SetUp() override {
        ServerFixture::SetUp();
        // Added to the static route table after the base class has set up, next to the routes
        // already there.
        Application::main_route_map["boom"] = [](Request*) {
            throw std::runtime_error("the handler gave up");
        };
    }
};

TEST_F(HugeAndFaultyTest, ATebibyteFileIsStreamedWhileOthersAreServed) {
    test::LoopbackClient huge(port());
    ASSERT_TRUE(huge.send(test::keptGet("/huge.img")));
    const std::string head =
        "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: " + std::to_string(kTiB) +
        "\r\n\r\n";
    // Takes the head and the first 4 MiB, then stops reading. The connection stays open until the
    // test ends, with nearly the whole tebibyte still owed.
    const std::string got = huge.receive(head.size() + (4 << 20), Ms(10000));
    ASSERT_GE(got.size(), head.size() + (4 << 20));
    EXPECT_EQ(got.substr(0, head.size()), head);
    // The search starts right behind the head, so any byte other than zero in the body part is
    // found.
    EXPECT_TRUE(got.find_first_not_of('\0', head.size()) == std::string::npos)
        << "a sparse file reads as zeros";

    // A second connection, opened while the huge response is stalled, must still get its answer.
    test::LoopbackClient other(port());
    ASSERT_TRUE(other.send(test::keptGet("/hello.txt")));
    EXPECT_EQ(other.receive(expectedResponse(kHello, true).size()), expectedResponse(kHello, true));
}

TEST_F(HugeAndFaultyTest, AThrowingHandlerCostsItsConnectionOnly) {
    // Opened before the first fault and used after each one, so it would notice a fault that
    // reached beyond its own connection.
    test::LoopbackClient steady(port());
    // From here on stderr is collected for the checks at the end, which count its lines.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 8; ++i) {
        test::LoopbackClient faulty(port());
        // A good request on each side of the faulty one: the first must be answered and the last
        // must not.
        ASSERT_TRUE(faulty.send(test::keptGet("/hello.txt") + test::keptGet("/boom") +
                                test::keptGet("/hello.txt")));
        bool closed = false;
        // What was owed before the fault arrives, then the end: nothing after it is answered.
        EXPECT_EQ(faulty.receiveUntilClose(test::kPatience, &closed),
                  expectedResponse(kHello, true));
        EXPECT_TRUE(closed);
        ASSERT_TRUE(steady.send(test::keptGet("/hello.txt")));
        EXPECT_EQ(steady.receive(expectedResponse(kHello, true).size()),
                  expectedResponse(kHello, true));
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    // One line for each of the 8 faults and nothing else, so neither a silent fault nor one
    // reported twice would pass.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 8) << errors;
    EXPECT_NE(errors.find("closed: the handler gave up"), std::string::npos) << errors;
}

/// Counts the configure() calls that initialize() makes.
class CountingServer : public HTTPServer {
public:
    // The port is set after the base call so that this value has the last word. Port 0 lets the
    // system pick a free one, which bound_port() then reports.
    void configure() override {
        HTTPServer::configure();
        ++configureCalls;
        port = 0;
    }
    int configureCalls = 0;
};

TEST_F(HttpServerTest, SecondInitializeChangesNothing) {
    CountingServer server;
    server.initialize();
    const int bound = server.bound_port();
    ASSERT_GT(bound, 0);
    // Kept as plain pointers for comparison: a second initialize() that rebuilt either object
    // would change the address.
    const auto* service = server.service.get();
    const auto* listener = server.listenBuilder.get();

    server.port = 1; // would fail to bind if it were read again
    // Zero workers would leave connections unanswered, as the last test shows, so the request
    // below would fail if this value took effect.
    server.threads = 0;
    server.initialize();

    EXPECT_EQ(server.configureCalls, 1);
    EXPECT_EQ(server.service.get(), service);
    EXPECT_EQ(server.listenBuilder.get(), listener);
    EXPECT_EQ(server.bound_port(), bound);
    bool closed = false;
    test::LoopbackClient client(bound);
    // Equal pointers do not prove a working server, so one real request goes through the port
    // bound the first time.
    ASSERT_TRUE(client.send(test::get("/")));
    EXPECT_EQ(client.receiveUntilClose(test::kPatience, &closed),
              expectedResponse(kSitePage, false));
    EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, NeverInitializedServerStartsNothingAndDeletesCleanly) {
    auto server = std::make_unique<HTTPServer>();
    // Before initialize() there is no service and the port reads as 0, so merely constructing a
    // server takes up no port.
    EXPECT_EQ(server->service, nullptr);
    EXPECT_EQ(server->bound_port(), 0);
    // Destroyed here, ahead of the exchange below, so that any harm to the fixture's running
    // server would show there.
    server.reset();

    // The fixture's server is untouched.
    bool closed = false;
    EXPECT_EQ(exchange(test::get("/"), &closed), expectedResponse(kSitePage, false));
}

// With no workers, a connection still gets through to the listener, and then ends without a single
// response.
TEST_F(HttpServerTest, WithoutWorkersConnectionsAreAcceptedAndClosedUnanswered) {
    HTTPServer server;
    server.port = 0;
    server.threads = 0;
    server.initialize();
    ASSERT_GT(server.bound_port(), 0);
    // Several in a row, to show that the listener goes on accepting after it has closed one.
    for (int i = 0; i < 3; ++i) {
        test::LoopbackClient client;
        ASSERT_TRUE(client.connect(server.bound_port()));
        // The result is ignored on purpose: the server may have closed the connection already, and
        // then the send may fail.
        client.send(test::get("/"));
        EXPECT_TRUE(client.peerClosed()) << "connection " << i;
    }
}

} // namespace
