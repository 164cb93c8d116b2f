/*
 * Pins the exact bytes HttpResponse::getResult() produces and the verdict keepsConnection() gives.
 * The tests fill a response through its setters and compare the whole serialized string, so a
 * change in field order, spacing or body length fails at once. Fields come out sorted by name,
 * with Content-Length sorted in among them. Setting a field or body again replaces what was there,
 * while appendHeadValue adds a further field of the same name. The last test covers bodies held in
 * a shared string or read from a file descriptor.
 */
#include "net/http/http_response.h"

#include "support/site_pages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

using net::HttpResponse;

TEST(HttpResponseTest, SitePageWireFormIsExact) {
    const std::string& page = test::kSitePage;
    // The literal Content-Length and the sizes in the table below hold only for a page of 185
    // bytes, so the test stops here if the page changes.
    ASSERT_EQ(page.size(), 185u);

    struct Case {
        const char* connection;
        size_t size;
    };
    // For Close, 17 bytes of status line, 19 of Connection, 21 of Content-Length, 2 of blank line
    // and 185 of page make 244. Keep-Alive is five letters longer, hence 249.
    for (const Case& c : {Case{"Close", 244}, Case{"Keep-Alive", 249}}) {
        SCOPED_TRACE(c.connection);
        HttpResponse response;
        response.setBody(page);
        response.addHeadValue("Connection", c.connection);
        const std::string wire = response.getResult();
        EXPECT_EQ(wire, std::string("HTTP/1.1 200 OK\r\nConnection: ") + c.connection +
                            "\r\nContent-Length: 185\r\n\r\n" + page);
        EXPECT_EQ(wire.size(), c.size);
    }
}

TEST(HttpResponseTest, AStatusLineCarriesTheCodesStandardReason) {
    struct Case {
        int code;
        const char* line;
    };
    const Case cases[] = {
        {200, "HTTP/1.1 200 OK\r\n"},
        {201, "HTTP/1.1 201 Created\r\n"},
        {204, "HTTP/1.1 204 No Content\r\n"},
        {301, "HTTP/1.1 301 Moved Permanently\r\n"},
        {404, "HTTP/1.1 404 Not Found\r\n"},
        {405, "HTTP/1.1 405 Method Not Allowed\r\n"},
        {413, "HTTP/1.1 413 Content Too Large\r\n"},
        {422, "HTTP/1.1 422 Unprocessable Content\r\n"},
        {451, "HTTP/1.1 451 Unavailable For Legal Reasons\r\n"},
        {500, "HTTP/1.1 500 Internal Server Error\r\n"},
        {505, "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
        // A code without a standard phrase keeps the space before its empty reason.
        {299, "HTTP/1.1 299 \r\n"},
        {0, "HTTP/1.1 0 OK\r\n"},
    };
    for (const Case& c : cases) {
        HttpResponse response;
        response.setStatus(c.code);
        EXPECT_EQ(response.getResult(), std::string(c.line) + "\r\n") << c.code;
        EXPECT_EQ(response.statusCode(), c.code);
    }
}

TEST(HttpResponseTest, AppendedFieldsRepeatInTheirOrderAndAddReplacesThemAll) {
    HttpResponse response;
    response.appendHeadValue("Set-Cookie", "b=2");
    response.addHeadValue("Allow", "GET");
    response.appendHeadValue("Set-Cookie", "a=1");
    response.appendHeadValue("Allow", "POST");
    // Names are sorted, so Allow precedes Set-Cookie though it was set later, but values under one
    // name keep the order of the calls: b=2 stays ahead of a=1.
    EXPECT_EQ(response.getResult(), "HTTP/1.1 200 OK\r\nAllow: GET\r\nAllow: POST\r\n"
                                    "Set-Cookie: b=2\r\nSet-Cookie: a=1\r\n\r\n");
    response.addHeadValue("Set-Cookie", "c=3");
    response.addHeadValue("Allow", "GET, POST");
    EXPECT_EQ(response.getResult(),
              "HTTP/1.1 200 OK\r\nAllow: GET, POST\r\nSet-Cookie: c=3\r\n\r\n");
}

TEST(HttpResponseTest, ASecondConnectionFieldNeverKeepsTheConnection) {
    HttpResponse response;
    response.addHeadValue("Connection", "Keep-Alive");
    EXPECT_TRUE(response.keepsConnection());
    // The two values are equal, yet the verdict turns false: it depends on there being a single
    // Connection field, not just on the text of a value.
    response.appendHeadValue("Connection", "Keep-Alive");
    EXPECT_FALSE(response.keepsConnection()) << "the client reads two values";
    response.addHeadValue("Connection", "Keep-Alive");
    EXPECT_TRUE(response.keepsConnection());
}

TEST(HttpResponseTest, NoBodyMeansNoContentLength) {
    HttpResponse response;
    response.addHeadValue("Connection", "Close");
    const std::string wire = response.getResult();
    EXPECT_EQ(wire, "HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n");
    EXPECT_EQ(wire.size(), 38u);
}

TEST(HttpResponseTest, ContentLengthIsDecimalByteCount) {
    struct Case {
        std::string body;
        const char* length;
    };
    // An empty body that was set still yields Content-Length: 0, unlike a body never set. The body
    // with a NUL needs its explicit size of 3, since building it from the literal alone would stop
    // after one byte.
    const Case cases[] = {
        {"", "0"},
        {std::string("a\0b", 3), "3"},
        {std::string(10, 'x'), "10"},
        {std::string(12345, 'x'), "12345"},
    };
    for (const Case& c : cases) {
        HttpResponse response;
        response.setBody(c.body);
        EXPECT_EQ(response.getResult(), std::string("HTTP/1.1 200 OK\r\nContent-Length: ") +
                                            c.length + "\r\n\r\n" + c.body);
    }
}

TEST(HttpResponseTest, HeadersFollowUnsignedByteOrderOfNames) {
    HttpResponse response;
    // As unsigned bytes the first letters run C (0x43), Z (0x5A), a (0x61), 0xC3. Compared as
    // signed chars, 0xC3 would be negative and this field would come first.
    response.addHeadValue("\xC3\xA9tag", "e");
    response.addHeadValue("alpha", "a");
    response.setBody("b");
    response.addHeadValue("Zeta", "z");
    response.addHeadValue("Connection", "Close");
    EXPECT_EQ(response.getResult(), "HTTP/1.1 200 OK\r\n"
                                    "Connection: Close\r\n"
                                    "Content-Length: 1\r\n"
                                    "Zeta: z\r\n"
                                    "alpha: a\r\n"
                                    "\xC3\xA9tag: e\r\n"
                                    "\r\n"
                                    "b");
}

TEST(HttpResponseTest, AddHeadValueReplacesPresentValue) {
    HttpResponse response;
    response.addHeadValue("Connection", "Upgrade");
    response.addHeadValue("Connection", "Close");
    EXPECT_EQ(response.getResult(), "HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n");
}

// The connection goes on only after a response whose last Connection value is exactly
// Keep-Alive, the value on the wire.
TEST(HttpResponseTest, OnlyAnExactKeepAliveKeepsTheConnection) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    const std::pair<Fields, bool> cases[] = {
        {{}, false},
        {{{"Connection", "Keep-Alive"}}, true},
        {{{"Connection", "Close"}}, false},
        {{{"Connection", "keep-alive"}}, false},
        {{{"Connection", "Keep-Alive "}}, false},
        {{{"connection", "Keep-Alive"}}, false},
        {{{"Connection", "Keep-Alive"}, {"Connection", "Close"}}, false},
        {{{"Connection", "Close"}, {"Connection", "Keep-Alive"}}, true},
        {{{"Connection", "Keep-Alive"}, {"X-Other", "Close"}}, true},
    };
    for (const auto& [fields, keeps] : cases) {
        net::HttpResponse response;
        std::string shown;
        for (const auto& [name, value] : fields) {
            response.addHeadValue(name, value);
            shown.append(name).append(": ").append(value).append("; ");
        }
        EXPECT_EQ(response.keepsConnection(), keeps) << shown;
    }
}

TEST(HttpResponseTest, SecondSetBodyReplacesBodyAndLength) {
    HttpResponse response;
    response.setBody(std::string(300, 'a'));
    response.setBody("xy");
    EXPECT_EQ(response.getResult(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nxy");
}

TEST(HttpResponseTest, SharedAndFileBodiesAreSentLikeBodiesOfTheirOwn) {
    const std::string bytes = "from elsewhere";
    char name[] = "/tmp/orvane-response-XXXXXX";
    // mkstemp replaces the X characters in place, so the name has to be a writable array. The file
    // stays readable through the descriptor after its name is unlinked.
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    // The write leaves the descriptor's offset at 14, the end of the file, so a file body has to
    // be read from the start whatever that offset is.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const auto file = std::make_shared<const net::FileHandle>(fd);

    // The three responses switch the kind of body: own to shared, shared to file, and file to own.
    // The later body must win, with nothing of the earlier one left in the bytes or the length.
    HttpResponse shared;
    shared.setBody("replaced");
    shared.setBody(std::make_shared<const std::string>(bytes));
    HttpResponse fromFile;
    fromFile.setBody(std::make_shared<const std::string>("replaced"));
    fromFile.setFileBody(file, bytes.size());
    HttpResponse plain;
    plain.setFileBody(file, bytes.size());
    plain.setBody(bytes);
    for (const HttpResponse* response : {&shared, &fromFile, &plain}) {
        EXPECT_EQ(response->getResult(), "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n" + bytes);
    }
}

} // namespace
