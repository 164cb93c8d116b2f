// A site of its own on the framework, end to end over loopback: what a handler reads of a request
// (method, query, fields, body under its route's policy) and what it answers (any status, fields
// that repeat, typed static files).

#include "framework/application.h"
#include "framework/content_types.h"
#include "support/server_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;

/// Answers "/echo" with what it read of the request, "/status/CODE" with that status and fields
/// that repeat; keeps bodies of up to 16 bytes under "/echo" and of up to 4 under "/tiny".
class TestSite : public Application {
public:
    // The base routes go in first and the site's own on top of them, so an entry here wins over a
    // base entry of the same name.
    void setup_routes() override {
        Application::setup_routes();
        main_route_map["echo"] = echo;
        main_route_map["tiny"] = echo;
        main_route_map["status"] = status;
        // The limit in bytes, then the status for a body that exceeds it. Exactly 16 bytes are
        // still accepted.
        route_body_policies["echo"] = {16, 413};
        route_body_policies["tiny"] = {4, 400};
        // Supplies the page for 413. The 400 of "/tiny" gets no such handler, which is why that
        // answer comes without a body.
        error_handler_map[413] = [](int code, Request* request) {
            request->response->setBody("too large: " + std::to_string(code));
        };
        content_types = web_content_types();
    }

    // The reply has the form "METHOD path q=VALUE fields body=BODY". With no X- fields two spaces
    // remain before "body=", and the expected strings count on that.
    static void echo(Request* request) {
        std::string fields;
        for (const auto& [name, value] : request->http_parser->getHeaders()) {
            // Leaves out fields such as Host and Content-Length, so the reply depends just on the
            // ones a test sends for this purpose.
            if (name.starts_with("X-")) {
                fields.append(name).append("=").append(value).append(";");
            }
        }
        // query() tells a missing parameter from an empty one: no q at all gives "(none)", while
        // "?q=" gives an empty value.
        request->response->setBody(std::string(request->method()) + " " + request->path() +
                                   " q=" + request->query("q").value_or("(none)") + " " + fields +
                                   " body=" + request->body());
    }

    static void status(Request* request) {
        // Drops the 8 characters of "/status/", so "/status/201" gives 201. A path without a
        // number after it would make substr or stoi throw.
        request->response->setStatus(std::stoi(request->path().substr(8)));
        request->response->addHeadValue("Location", "/elsewhere");
        // Appending keeps both Set-Cookie values as separate lines, in the order they were added.
        request->response->appendHeadValue("Set-Cookie", "a=1");
        request->response->appendHeadValue("Set-Cookie", "b=2");
    }
};

class SiteTest : public test::ServerFixture {
protected:
    std::unique_ptr<Application> makeSite() override { return std::make_unique<TestSite>(); }
    // The extensions cover the cases of the type table: known ones, one in capitals, one that is
    // unknown, and a name with none.
    void writeFiles() override {
        writeFile("/app.js", "export {};");
        writeFile("/UPPER.CSS", "p{}");
        writeFile("/page.html", "<p>");
        writeFile("/noext", "x");
        writeFile("/data.unknown", "x");
    }

    // The extra header lines must each bring their own line end. Content-Length is added last,
    // counted from the body.
    static std::string post(const std::string& target, const std::string& headers,
                            const std::string& body) {
        return "POST " + target + " HTTP/1.1\r\nHost: h\r\n" + headers +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // Fits responses that have no fields beyond these two. The others are written out in the
    // tests.
    static std::string answer(const std::string& status, const std::string& body,
                              const std::string& connection = "Close") {
        return "HTTP/1.1 " + status + "\r\nConnection: " + connection +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
};

TEST_F(SiteTest, AHandlerReadsTheMethodTheDecodedQueryTheFieldsInOrderAndTheBody) {
    struct Case {
        const char* name;
        std::string request;
        std::string body;
    };
    // In the form post q appears twice and the first value wins, with %C3%A9 decoded to its two
    // bytes and each plus to a space. The X- fields keep their order and the repeated X-B. In the
    // second case the chunks of 3 and 2 bytes are joined to "abcde".
    const Case cases[] = {
        {"a form post",
         post("/echo/x?q=caf%C3%A9+au+lait&q=2", "X-B: 1\r\nX-A: 2\r\nX-B: 3\r\n", "a=1&b=2"),
         "POST /echo/x q=caf\xC3\xA9 au lait X-B=1;X-A=2;X-B=3; body=a=1&b=2"},
        {"a chunked body",
         "PUT /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "PUT /echo q=(none)  body=abcde"},
        {"no body", "DELETE /echo?q= HTTP/1.1\r\n\r\n", "DELETE /echo q=  body="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool closed = false;
        EXPECT_EQ(exchange(c.request, &closed), answer("200 OK", c.body));
        EXPECT_TRUE(closed);
    }
}

// The handler sets no body, and on a closing connection the head then carries no Content-Length.
TEST_F(SiteTest, AnyStatusGoesOutWithItsReasonAndRepeatedFieldsAsLinesOfTheirOwn) {
    bool closed = false;
    EXPECT_EQ(exchange("GET /status/201 HTTP/1.1\r\n\r\n", &closed),
              "HTTP/1.1 201 Created\r\nConnection: Close\r\nLocation: /elsewhere\r\n"
              "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n");
    EXPECT_TRUE(closed);
    // A 404 set by a handler stays as the handler left it: no error page is put in its place.
    EXPECT_EQ(exchange("GET /status/404 HTTP/1.1\r\n\r\n", &closed),
              "HTTP/1.1 404 Not Found\r\nConnection: Close\r\nLocation: /elsewhere\r\n"
              "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n");
}

// On a kept connection a response without a body still says where it ends, but for the codes
// that never carry one; on a closing one the end of the stream does.
TEST_F(SiteTest, AResponseWithoutABodyOnAKeptConnectionCarriesALengthOfZero) {
    struct Case {
        const char* code;
        std::string head;
    };
    // 302 and 200 need the zero length, or the client would wait for a body. 204 and 304 never
    // have one, so they go without the field.
    const Case cases[] = {
        {"302", "HTTP/1.1 302 Found\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n"},
        {"200", "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n"},
        {"204", "HTTP/1.1 204 No Content\r\nConnection: Keep-Alive\r\n"},
        {"304", "HTTP/1.1 304 Not Modified\r\nConnection: Keep-Alive\r\n"},
    };
    // One connection for all four, so a response framed wrongly would shift the next one and fail
    // there as well.
    test::LoopbackClient client(port());
    for (const Case& c : cases) {
        ASSERT_TRUE(client.send("GET /status/" + std::string(c.code) +
                                " HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n"));
        const std::string expected =
            c.head + "Location: /elsewhere\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n";
        EXPECT_EQ(client.receive(expected.size(), 10s), expected) << c.code;
    }
    EXPECT_EQ(client.receiveFor(100ms), "") << "nothing more, and the connection goes on";
}

TEST_F(SiteTest, ABodyPastItsRoutesLimitIsAnsweredBeforeItIsReadAndEndsTheConnection) {
    // Built with the default Close, so the cases that ask for Keep-Alive also show that passing
    // the limit ends the connection.
    const std::string tooLarge = answer("413 Content Too Large", "too large: 413");
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
    };
    // The first body has exactly 16 bytes and the declared ones 17, one too many. The chunks add
    // up to 18 and no final chunk is sent, so the answer cannot be waiting for the end of the
    // body. The request that expects 100-continue gets the refusal at once, with no interim
    // response before it.
    const Case cases[] = {
        {"within the limit", post("/echo", "Connection: Keep-Alive\r\n", "0123456789abcdef"),
         answer("200 OK", "POST /echo q=(none)  body=0123456789abcdef", "Keep-Alive")},
        // Only the head is sent: the answer comes without the body.
        {"declared past it",
         "POST /echo HTTP/1.1\r\nConnection: Keep-Alive\r\nContent-Length: 17\r\n\r\n", tooLarge},
        {"declared past it, asking to continue",
         "POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n", tooLarge},
        {"chunks past it",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n9\r\n123456789"
         "\r\n",
         tooLarge},
        {"another route's limit and status, without a page of its own", post("/tiny", "", "12345"),
         "HTTP/1.1 400 Bad Request\r\nConnection: Close\r\n\r\n"},
        {"a route without a policy drops the body", post("/status/200", "", std::string(100, 'z')),
         "HTTP/1.1 200 OK\r\nConnection: Close\r\nLocation: /elsewhere\r\nSet-Cookie: a=1\r\n"
         "Set-Cookie: b=2\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LoopbackClient client(port());
        ASSERT_TRUE(client.send(c.request));
        const std::string expected = c.answer;
        EXPECT_EQ(client.receive(expected.size(), 10s), expected);
        // The body within the limit is the one case whose connection is kept. For all the others
        // the stream must end with nothing after the answer.
        if (expected !=
            answer("200 OK", "POST /echo q=(none)  body=0123456789abcdef", "Keep-Alive")) {
            bool closed = false;
            EXPECT_EQ(client.receiveUntilClose(10s, &closed), "");
            EXPECT_TRUE(closed);
        }
    }
}

TEST_F(SiteTest, StaticFilesCarryTheTypeOfTheirExtensionOnceTheSiteTurnsTheTableOn) {
    struct Case {
        const char* path;
        const char* type; ///< nullptr for none
        std::string body;
    };
    const Case cases[] = {
        {"/app.js", "text/javascript; charset=utf-8", "export {};"},
        {"/UPPER.CSS", "text/css; charset=utf-8", "p{}"},
        {"/page.html", "text/html; charset=utf-8", "<p>"},
        {"/noext", nullptr, "x"},
        {"/data.unknown", nullptr, "x"},
    };
    for (const Case& c : cases) {
        bool closed = false;
        // A file without a known type gets no Content-Type line at all, rather than an empty or a
        // default one. "/UPPER.CSS" shows that the extension is matched without regard to case.
        const std::string type =
            c.type != nullptr ? std::string("Content-Type: ") + c.type + "\r\n" : "";
        EXPECT_EQ(exchange("GET " + std::string(c.path) + " HTTP/1.1\r\n\r\n", &closed),
                  "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: " +
                      std::to_string(c.body.size()) + "\r\n" + type + "\r\n" + c.body)
            << c.path;
    }
}

} // namespace
