/*
 * Feeds an HTTP parser raw bytes and checks what it makes of them: where a message ends, what its
 * fields, path and body are, and when it refuses. One call takes bytes up to the end of at most
 * one message and reports how many it used, so callers loop and pass the rest in again. Since a
 * connection may cut the bytes anywhere, many cases run whole, split and a byte at a time and must
 * end alike. Results are read once a message completes and before the next call, which starts
 * another.
 */
#include "net/http/http_request_parser.h"

#include "net/limits.h"
#include "support/requests.h"
#include "support/ws_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using net::HTTPParser;
using Status = HTTPParser::Status;
using test::get;

HTTPParser::Progress parse(HTTPParser& parser, const std::string& bytes) {
    return parser.tryParse(bytes.data(), bytes.size());
}

/// What a stream made of a parser: the path of each message delivered with the offset where it
/// ended, and whether the parser rejected the rest.
struct Outcome {
    // The offsets count from the start of the whole stream, not of a piece, so the same bytes give
    // equal outcomes however they were cut.
    std::vector<std::pair<std::string, size_t>> delivered;
    bool rejected = false;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    for (const auto& [path, end] : outcome.delivered) {
        out << path << " to " << end << ", ";
    }
    return out << (outcome.rejected ? "rejected" : "not rejected");
}

/// Feeds `bytes` in pieces that end at each of `cuts` and at the end, as a connection does: what
/// a completed message left of a piece goes in again.
Outcome feed(const std::string& bytes, const std::vector<size_t>& cuts) {
    HTTPParser parser;
    Outcome outcome;
    size_t offset = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(bytes.size());
    for (const size_t end : ends) {
        // Take messages of 40 and 30 bytes with a cut at 50. The first call is given 50 bytes and
        // stops at 40, the second is given the 10 left and wants more, and the next piece, 50 to
        // 70, completes the second message at 70.
        while (offset < end) {
            const auto progress = parser.tryParse(bytes.data() + offset, end - offset);
            offset += progress.consumed;
            if (progress.status == Status::Rejected) {
                outcome.rejected = true;
                return outcome;
            }
            if (progress.status == Status::Complete) {
                // The path has to be read now, as the next call may already be parsing another
                // message.
                outcome.delivered.emplace_back(parser.getPath(), offset);
            } else {
                EXPECT_EQ(offset, end) << "an unfinished message takes every byte";
                // Set even when the check above has failed, so that a parser which takes nothing
                // cannot keep this loop running for ever.
                offset = end;
            }
        }
    }
    return outcome;
}

/// The same outcome whether the bytes come at once, split in two anywhere, or a byte at a time;
/// the first split that differs is reported.
void expectOutcomeWhereverTheReadsSplit(const std::string& bytes, const Outcome& expected) {
    // For n bytes this makes n + 1 feeds: one whole, n - 1 with a single cut, and one with a cut
    // between each two bytes.
    std::vector<std::pair<std::string, std::vector<size_t>>> feeds = {{"at once", {}}};
    for (size_t split = 1; split < bytes.size(); ++split) {
        feeds.emplace_back("split at " + std::to_string(split), std::vector<size_t>{split});
    }
    // The bytes must not be empty, or this size would wrap round. For four bytes the cuts are 1, 2
    // and 3, and feed() adds the end itself.
    std::vector<size_t> every(bytes.size() - 1);
    std::iota(every.begin(), every.end(), 1);
    feeds.emplace_back("a byte at a time", every);
    for (const auto& [how, cuts] : feeds) {
        const Outcome outcome = feed(bytes, cuts);
        if (outcome != expected) {
            ADD_FAILURE() << how << ": " << outcome << ", not " << expected;
            return;
        }
    }
}

/// The bytes with line ends and other control bytes shown, for a failure's one line.
std::string escaped(const std::string& bytes) {
    std::string shown;
    // The last comparison is made unsigned because, where char is signed, bytes from 0x80 up are
    // negative and would pass for control bytes.
    for (const char c : bytes) {
        if (c == '\r') {
            shown += "\\r";
        } else if (c == '\n') {
            shown += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            shown += "\\x" + std::to_string(c);
        } else {
            shown += c;
        }
    }
    return shown;
}

TEST(HttpParserTest, ShapesTwoParsersCouldFrameDifferentlyAreRejectedAndTheRestKeepStep) {
    // Each message is followed by the next request in the same bytes: a rejected one lets
    // nothing after it through, an accepted one takes exactly its body and the next request
    // comes out whole.
    const std::string next = get("/next");
    const std::string post = "POST /s HTTP/1.1\r\nHost: h\r\n";
    // From here `get` names this string and hides the helper function, which is why `next` is
    // built before it.
    const std::string get = "GET /s HTTP/1.1\r\nHost: h\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n";
    struct Shape {
        std::string head;
        std::string body;
        bool accepted;
    };
    // The accepted rows mark how narrow the rules are. "05" is still a decimal five, while a
    // length of twenty nines, more than 64 bits can hold, is refused. A chunk size of
    // 0000000000000005 has 16 digits and passes; one more zero in front is refused although the
    // value is the same. A rejected row may carry a well-formed body, so the refusal has to come
    // from the shape the row is about.
    const Shape shapes[] = {
        // Whitespace between a field name and its colon (RFC 9112 5.1), whatever the name.
        {post + "Content-Length : 5\r\n\r\n", "hello", false},
        {post + "Content-Length\t: 5\r\n\r\n", "hello", false},
        {post + "Transfer-Encoding : chunked\r\n\r\n", "0\r\n\r\n", false},
        {"GET /s HTTP/1.1\r\nHost : h\r\n\r\n", "", false},
        {get + "Connection\t: Keep-Alive\r\n\r\n", "", false},
        {get + "X-Name  :\r\n\r\n", "", false},
        // A folded line (obs-fold), in the framing fields or any other.
        {post + "Transfer-Encoding:\r\n chunked\r\n\r\n", "0\r\n\r\n", false},
        {post + "Transfer-Encoding: gzip,\r\n\tchunked\r\n\r\n", "0\r\n\r\n", false},
        {post + "Content-Length:\r\n 5\r\n\r\n", "hello", false},
        {post + "Content-Length: 5\r\n 5\r\n\r\n", "hello", false},
        {get + "X-Name: a\r\n b\r\n\r\n", "", false},
        // Content-Length that is not one decimal number, or comes twice.
        {post + "Content-Length: +5\r\n\r\n", "hello", false},
        {post + "Content-Length: -1\r\n\r\n", "hello", false},
        {post + "Content-Length: 5, 5\r\n\r\n", "hello", false},
        {post + "Content-Length: 5,6\r\n\r\n", "hello", false},
        {post + "Content-Length: 0x5\r\n\r\n", "hello", false},
        {post + "Content-Length: 99999999999999999999\r\n\r\n", "hello", false},
        {post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", "hello", false},
        {post + "Content-Length: 05\r\n\r\n", "hello", true},
        {post + "Content-Length:\t5 \r\n\r\n", "hello", true},
        // Transfer-Encoding on a request: chunked, once and last, or nothing.
        {post + "Transfer-Encoding: chunked, gzip\r\n\r\n", "0\r\n\r\n", false},
        {post + "Transfer-Encoding: gzip\r\n\r\n", "0\r\n\r\n", false},
        {post + "Transfer-Encoding: chunked, chunked\r\n\r\n", "0\r\n\r\n", false},
        {chunked + "Transfer-Encoding: chunked\r\n\r\n", "0\r\n\r\n", false},
        {post + "Transfer-Encoding: xchunked\r\n\r\n", "0\r\n\r\n", false},
        {post + "Transfer-Encoding:\vchunked\r\n\r\n", "0\r\n\r\n", false},
        {post + "Transfer-Encoding: chunked\f\r\n\r\n", "0\r\n\r\n", false},
        {chunked + "Content-Length: 5\r\n\r\n", "0\r\n\r\n", false},
        {post + "Transfer-Encoding:\t\r\nContent-Length: 5\r\n\r\n", "hello", false},
        {post + "Content-Length: 5\r\ntransfer-encoding:\r\n\r\n", "hello", false},
        {post + "Transfer-Encoding: \r\n\r\n", "", false},
        {"POST /s HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n\r\n", false},
        {post + "Content-Length:\r\n\r\n", "", false},
        {post + "Content-Length: 5 5\r\n\r\n", "hello", false},
        {post + "Transfer-Encoding: \t chunked  \r\n\r\n", "0\r\n\r\n", true},
        // A tab after the last coding reads as a coding of its own.
        {post + "Transfer-Encoding: chunked\t\r\n\r\n", "0\r\n\r\n", false},
        {post + "Transfer-Encoding: gzip, chunked\r\n\r\n", "0\r\n\r\n", true},
        {post + "Transfer-Encoding: CHUNKED\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n", true},
        {chunked + "\r\n", "5;x=1\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", true},
        {chunked + "\r\n", "5\nhello\r\n0\r\n\r\n", false},
        {chunked + "\r\n", "5\r\nhello\r\n0\r\nX-Sum : 1\r\n\r\n", false},
        {chunked + "\r\n", "5\r\nhello\r\n0\r\nX-Sum: 1\r\n 2\r\n\r\n", false},
        // A CR not followed by LF, or an LF alone, where a line could end.
        {"GET /s\r HTTP/1.1\r\nHost: h\r\n\r\n", "", false},
        {"GET /s HTTP/1.1\rHost: h\r\n\r\n", "", false},
        {get + "X-Name: a\rb\r\n\r\n", "", false},
        {get + "X-Name\r: a\r\n\r\n", "", false},
        {get + "X-Name: a\r\r\n\r\n", "", false},
        {get + "X-Name: a\n\r\n", "", false},
        {"GET /s HTTP/1.1\nHost: h\n\n", "", false},
        // Whitespace before the first field, which a front end may read as a fold of the
        // request line.
        {"GET /s HTTP/1.1\r\n Host: h\r\n\r\n", "", false},
        // A field without a name, which a front end may drop or join to the field before.
        {get + ": b\r\n\r\n", "", false},
        {"GET /s HTTP/1.1\r\n: b\r\nHost: h\r\n\r\n", "", false},
        {get + ":\r\n\r\n", "", false},
        {chunked + "\r\n", "5\r\nhello\r\n0\r\n: 1\r\n\r\n", false},
        // A chunk size of more than 16 hex digits, leading zeros or not, in any chunk.
        {chunked + "\r\n", "00000000000000005\r\nhello\r\n0\r\n\r\n", false},
        {chunked + "\r\n", "5\r\nhello\r\n00000000000000005\r\nhello\r\n0\r\n\r\n", false},
        {chunked + "\r\n", "10000000000000000\r\nhello\r\n0\r\n\r\n", false},
        {chunked + "\r\n", "00000000000000000\r\n\r\n", false},
        {chunked + "\r\n", "0000000000000005\r\nhello\r\n0000000000000000\r\n\r\n", true},
        // Two Host fields name two targets (RFC 9112 3.2); none is an HTTP/1.0 habit.
        {get + "Host: h\r\n\r\n", "", false},
        {get + "host: g\r\n\r\n", "", false},
        {"GET /s HTTP/1.1\r\nHost:\r\nHOST: h\r\n\r\n", "", false},
        {"GET /s HTTP/1.1\r\n\r\n", "", true},
        {chunked + "\r\n", "5\r\nhello\r\n0\r\nHost: t\r\n\r\n", true},
    };
    for (const Shape& shape : shapes) {
        const std::string message = shape.head + shape.body;
        SCOPED_TRACE(escaped(message));
        Outcome expected;
        if (shape.accepted) {
            // Both ends are exact. The "05" row has a head of 49 bytes and a body of 5, so "/s"
            // must end at 54 and "/next" at 54 plus its own length; a body read one byte short or
            // long would show.
            expected.delivered = {{"/s", message.size()}, {"/next", message.size() + next.size()}};
        } else {
            // `delivered` stays empty, so the refusal must come before "/s" itself is handed over,
            // not merely before "/next". The chunked rows with a bad trailer reach it only after
            // the whole body has been read.
            expected.rejected = true;
        }
        expectOutcomeWhereverTheReadsSplit(message + next, expected);
    }
}

TEST(HttpParserTest, APipelinedRequestAfterOneTheParserWouldCloseIsStillParsed) {
    // Whether a connection is kept is the server's verdict on "Connection: Keep-Alive" alone.
    const std::string first =
        get("/a", "Connection: Keep-Alive\r\nProxy-Connection: close\r\n") + get("/b");
    const std::string second = get("/a", "Connection: close\r\n") + get("/b");
    for (const std::string& bytes : {first, second}) {
        SCOPED_TRACE(bytes);
        expectOutcomeWhereverTheReadsSplit(
            bytes, {{{"/a", bytes.size() - get("/b").size()}, {"/b", bytes.size()}}, false});
    }
}

TEST(HttpParserTest, AHeadOfTheLimitIsTakenAndOneByteMoreIsNot) {
    // A head: the request line with a target of `target` bytes, then one field of `field`.
    const auto head = [](size_t target, size_t field) {
        std::string start = "GET /" + std::string(target - 1, 't') + " HTTP/1.1\r\n";
        const std::string name = "X-Pad: ";
        // The field's name takes 7 bytes and its line end 2, so a field of 20 gets 11 letters. A
        // size of 1 to 8 would make the subtraction wrap; 0 leaves the field out.
        std::string fields =
            field == 0 ? "" : name + std::string(field - name.size() - 2, 'v') + "\r\n";
        return start + fields + "\r\n";
    };
    // The request line with its own line end but without the blank line: 18 bytes less 2, so 16
    // for the shortest target.
    const size_t line = head(1, 0).size() - 2;
    struct Case {
        std::string bytes;
        Status status;
    };
    // In each pair the first head adds up to the limit and the second to one byte more. The long
    // field takes the limit less 18, and the line's 16 and the blank line's 2 make it whole. A
    // target of the limit less 17 gives a line of the limit less 2, as the rest of that line takes
    // 15.
    const Case cases[] = {
        {head(1, net::kMaxHeadBytes - line - 2), Status::Complete},
        {head(1, net::kMaxHeadBytes - line - 1), Status::Rejected},
        {head(net::kMaxHeadBytes - line - 1, 0), Status::Complete},
        {head(net::kMaxHeadBytes - line, 0), Status::Rejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        // The limit has to count over calls, not per call: in the last run no single call brings
        // more than one byte.
        for (const size_t pass : {c.bytes.size(), net::kRecvBufferSize, size_t{1}}) {
            HTTPParser parser;
            HTTPParser::Progress progress{0, Status::NeedMore};
            for (size_t offset = 0; offset < c.bytes.size() && progress.status == Status::NeedMore;
                 offset += pass) {
                progress = parser.tryParse(c.bytes.data() + offset,
                                           std::min(pass, c.bytes.size() - offset));
            }
            EXPECT_EQ(progress.status, c.status) << "passes of " << pass;
        }
    }
}

TEST(HttpParserTest, TrailersAreHeldToTheHeadLimitOfTheirOwn) {
    const std::string start = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
    const std::string last = "0\r\n";
    // Name and line end take 9 bytes, so `size` is the length of the whole field and must be at
    // least 9.
    const auto trailer = [](size_t size) {
        return "X-Pad: " + std::string(size - 9, 'v') + "\r\n";
    };
    struct Case {
        std::string bytes;
        Status status;
    };
    // The blank line counts: a field of the limit less 2 and the 2 bytes after it just fit. The
    // head and the size line of the last chunk do not count, for with them the first case would be
    // over the limit.
    const Case cases[] = {
        {start + last + trailer(net::kMaxHeadBytes - 2) + "\r\n", Status::Complete},
        {start + last + trailer(net::kMaxHeadBytes - 1) + "\r\n", Status::Rejected},
    };
    for (const Case& c : cases) {
        HTTPParser parser;
        EXPECT_EQ(parse(parser, c.bytes).status, c.status) << c.bytes.size();
    }
}

TEST(HttpParserTest, PathIsTargetPathUndecoded) {
    struct Case {
        std::string message;
        std::string path;
    };
    // The path stops at the first "?" or "#", and an absolute target loses its scheme, host and
    // port. Escapes, doubled slashes and dot segments come through as sent, so whoever maps a path
    // to something must deal with them. The last row is a response, which has no target and hence
    // an empty path; its length of 0 gives it an end.
    const Case cases[] = {
        {get("/"), "/"},
        {get("/index.html"), "/index.html"},
        {get("/asd/page?x=1&y=2"), "/asd/page"},
        {get("/a#frag"), "/a"},
        {get("/a?q#frag"), "/a"},
        {get("/%61sd"), "/%61sd"},
        {get("//x"), "//x"},
        {get("/../x"), "/../x"},
        {get("http://h:1/p?q"), "/p"},
        {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "*"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        HTTPParser parser;
        const auto progress = parse(parser, c.message);
        ASSERT_EQ(progress.status, Status::Complete);
        EXPECT_EQ(progress.consumed, c.message.size());
        EXPECT_EQ(parser.getPath(), c.path);
    }
}

// An absolute target that ends with its host gives no path to take, and the request is refused
// rather than given "/".
TEST(HttpParserTest, TargetWithoutPathIsRejectedWithDiagnostic) {
    HTTPParser parser;
    testing::internal::CaptureStderr();
    const auto progress = parse(parser, get("http://host"));
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_EQ(progress.status, Status::Rejected);
    EXPECT_EQ(diagnostics, "\n\n*** failed to parse PATH in URL http://host ***\n\n");
}

TEST(HttpParserTest, KeepAliveOnlyForExactHeaderValue) {
    struct Case {
        std::string message;
        bool keepAlive;
    };
    // The value must equal "Keep-Alive" letter for letter once the blanks around it are gone,
    // while the field's name matches in any case. A list that contains it does not count, nor do
    // two such fields, whose values join to "Keep-AliveKeep-Alive". No field means false even for
    // HTTP/1.1, whose connections persist by default.
    const Case cases[] = {
        {get("/", "Connection: Keep-Alive\r\n"), true},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
        {get("/", "Connection: keep-alive\r\n"), false},
        {get("/", "Connection: close\r\n"), false},
        {get("/", "Connection: Keep-Alive, Upgrade\r\n"), false},
        {get("/"), false},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {get("/", "Connection: Keep-Alive\r\nConnection: Keep-Alive\r\n"), false},
        {get("/", "connection: Keep-Alive\r\n"), true},
        {get("/", "CONNECTION: Keep-Alive\r\n"), true},
        {get("/", "Connection: Keep-Alive\r\nconnection: Keep-Alive\r\n"), false},
        {get("/", "Connection: Keep-Alive \r\n"), true},
        {get("/", "Connection:\tKeep-Alive\t\r\n"), true},
        {get("/", "Connection: \t Keep-Alive \t \r\n"), true},
        {get("/", "Connection:Keep-Alive\r\n"), true},
        {get("/", "Connection: keep-alive \r\n"), false},
        {get("/", "Connection: Keep-Alive ,\r\n"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        HTTPParser parser;
        ASSERT_EQ(parse(parser, c.message).status, Status::Complete);
        EXPECT_EQ(parser.isKeepAlive(), c.keepAlive);
    }
}

TEST(HttpParserTest, HeaderNamesMatchInAnyCaseAndRepeatedValuesAreJoined) {
    HTTPParser parser;
    ASSERT_EQ(parse(parser, get("/", "Host: h\r\nsec-websocket-key: abc\r\nX-Empty:\r\n"
                                     "Connection: Keep-Alive\r\nconnection: Keep-Alive\r\n"))
                  .status,
              Status::Complete);
    struct Case {
        const char* name;
        // An empty value and no value differ: a field that came empty gives "", one that did not
        // come gives nullopt.
        std::optional<std::string> value;
    };
    // Repeated values are joined in order with nothing between them. A name must match over its
    // full length, so one letter short finds nothing.
    const Case cases[] = {
        {"Sec-WebSocket-Key", "abc"},
        {"SEC-WEBSOCKET-KEY", "abc"},
        {"Connection", "Keep-AliveKeep-Alive"},
        {"x-empty", ""},
        {"Host", "h"},
        {"Sec-WebSocket-Ke", std::nullopt},
        {"Missing", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parser.getHeader(c.name), c.value) << c.name;
    }
}

TEST(HttpParserTest, BlanksAroundAValueAreNoPartOfItWhereverTheReadsSplit) {
    const std::string chunked =
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n";
    struct Case {
        std::string message;
        const char* name;
        std::string value;
        bool trailer;
    };
    // Blanks go from both ends of a value but stay inside it, as in the row with two words. Each
    // of two fields with one name is trimmed before the values join, hence "ab". A value of blanks
    // alone comes out empty, and the field after it must still be found.
    const Case cases[] = {
        {get("/", "X-A: v \r\n"), "X-A", "v", false},
        {get("/", "X-A:\t\tv\t\r\n"), "X-A", "v", false},
        {get("/", "X-A: \t two words \t \r\n"), "X-A", "two words", false},
        {get("/", "X-A:\ta \t b\r\n"), "X-A", "a \t b", false},
        {get("/", "X-A:  \t \r\nX-B: b\r\n"), "X-A", "", false},
        {get("/", "X-A:  \t \r\nX-B: b\r\n"), "X-B", "b", false},
        {get("/", "X-A: a \r\nX-A:\tb\t\r\n"), "X-A", "ab", false},
        {get("/", "Host2: h:1 \r\n"), "Host2", "h:1", false},
        {chunked + "X-Sum: 1 \t\r\n\r\n", "X-Sum", "1", true},
    };
    for (const Case& c : cases) {
        // Split once at every place, then a byte at a time: a blank may come alone, or the
        // value's last byte with the blanks in the next read.
        for (size_t split = 1; split <= c.message.size(); ++split) {
            SCOPED_TRACE(c.message + " split at " + std::to_string(split));
            HTTPParser parser;
            if (split < c.message.size()) {
                ASSERT_EQ(parser.tryParse(c.message.data(), split).status, Status::NeedMore);
                ASSERT_EQ(
                    parser.tryParse(c.message.data() + split, c.message.size() - split).status,
                    Status::Complete);
            } else {
                for (size_t i = 0; i + 1 < c.message.size(); ++i) {
                    ASSERT_EQ(parser.tryParse(c.message.data() + i, 1).status, Status::NeedMore);
                }
                ASSERT_EQ(parser.tryParse(&c.message.back(), 1).status, Status::Complete);
            }
            // An absent field would be nullopt and differ from "", so the empty row also proves
            // that the field was kept.
            EXPECT_EQ(c.trailer ? parser.getTrailer(c.name) : parser.getHeader(c.name), c.value);
        }
    }
}

TEST(HttpParserTest, ThousandsOfFieldsAreEachKept) {
    // Close to the 80 KiB a head may take.
    std::string headers;
    // Each field takes 8 bytes and its number twice, which for 0 to 4999 comes to 77,780 bytes,
    // under the limit of 81,920.
    for (int i = 0; i < 5000; ++i) {
        headers += "X-h" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    }
    HTTPParser parser;
    const std::string message = get("/", headers + "Connection: Keep-Alive\r\n");
    ASSERT_EQ(parse(parser, message).status, Status::Complete);
    EXPECT_TRUE(parser.isKeepAlive());
    EXPECT_EQ(parser.getHeader("x-h0"), "v0");
    EXPECT_EQ(parser.getHeader("X-H4999"), "v4999");
    // Called between two messages. The parser has to stay usable after it, and no field of the
    // last head may show up in the next.
    parser.releaseMemory();
    ASSERT_EQ(parse(parser, get("/next", "Host: h\r\n")).status, Status::Complete);
    EXPECT_EQ(parser.getHeader("X-h0"), std::nullopt);
    EXPECT_EQ(parser.getHeader("Host"), "h");
}

TEST(HttpParserTest, TrailersAreKeptApartFromTheHead) {
    const std::string message = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                                "Sec-WebSocket-Key: head\r\nConnection: Keep-Alive\r\n\r\n"
                                "3\r\nabc\r\n0\r\nSec-WebSocket-Key: trailer\r\n"
                                "Connection: close\r\nX-Sum: 1\r\n\r\n";
    HTTPParser parser;
    const auto progress = parse(parser, message);
    ASSERT_EQ(progress.status, Status::Complete);
    EXPECT_EQ(progress.consumed, message.size());
    EXPECT_EQ(parser.getHeader("Transfer-Encoding"), "chunked");
    EXPECT_EQ(parser.getHeader("Sec-WebSocket-Key"), "head");
    EXPECT_EQ(parser.getHeader("X-Sum"), std::nullopt);
    // The trailer's "Connection: close" has no say: the verdict is taken from the head.
    EXPECT_TRUE(parser.isKeepAlive());
    EXPECT_EQ(parser.getTrailer("sec-websocket-key"), "trailer");
    EXPECT_EQ(parser.getTrailer("X-Sum"), "1");
    EXPECT_EQ(parser.getTrailer("Transfer-Encoding"), std::nullopt);
}

TEST(HttpParserTest, OnlyAHeadRequestIsMarkedAsOne) {
    struct Case {
        std::string message;
        bool head;
    };
    const Case cases[] = {
        {"HEAD / HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/1.1\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        HTTPParser parser;
        ASSERT_EQ(parse(parser, c.message).status, Status::Complete) << c.message;
        EXPECT_EQ(parser.isHeadRequest(), c.head) << c.message;
    }
}

TEST(HttpParserTest, ContinueIsDueOnceForAnHttp11HeadThatExpectsItWithABodyToCome) {
    const std::string expect = "Expect: 100-continue\r\n";
    const std::string length = "Content-Length: 4\r\n";
    const auto post = [](const std::string& version, const std::string& headers) {
        return "POST /up " + version + "\r\nHost: h\r\n" + headers + "\r\n";
    };
    struct Case {
        std::string bytes;
        Status status;
        bool due;
    };
    // Due means that a client may be holding its body back. Two of four bytes leave it due; all
    // four, a length of 0 or no length do not, since nothing is left to come. "100-continue"
    // matches in any case and without the blanks around it, but as a whole, so "100-continued"
    // does not. An HTTP/1.0 request and a response do not get it, and "zz" is no chunk size, so
    // that message is already refused.
    const Case cases[] = {
        {post("HTTP/1.1", expect + length), Status::NeedMore, true},
        {post("HTTP/1.1", "expect: 100-CONTINUE\r\n" + length), Status::NeedMore, true},
        {post("HTTP/1.1", "Expect: \t100-continue \r\n" + length), Status::NeedMore, true},
        {post("HTTP/1.1", expect + "Transfer-Encoding: chunked\r\n"), Status::NeedMore, true},
        {post("HTTP/1.1", expect + length) + "ab", Status::NeedMore, true},
        {post("HTTP/1.1", expect + length) + "abcd", Status::Complete, false},
        {post("HTTP/1.1", expect + "Content-Length: 0\r\n"), Status::Complete, false},
        {post("HTTP/1.1", expect), Status::Complete, false},
        {post("HTTP/1.0", expect + length), Status::NeedMore, false},
        {post("HTTP/1.1", "Expect: 100-continued\r\n" + length), Status::NeedMore, false},
        {post("HTTP/1.1", length), Status::NeedMore, false},
        {post("HTTP/1.1", expect + "Transfer-Encoding: chunked\r\n") + "zz", Status::Rejected,
         false},
        {"HTTP/1.1 200 OK\r\n" + expect + length + "\r\n", Status::NeedMore, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        HTTPParser parser;
        EXPECT_EQ(parse(parser, c.bytes).status, c.status);
        EXPECT_EQ(parser.takeContinue(), c.due);
        // Asking takes the mark away, so a server that asks after each read sends one 100 Continue
        // per request.
        EXPECT_FALSE(parser.takeContinue()) << "once";
    }
}

TEST(HttpParserTest, MethodQueryAndFieldsInArrivalOrderAreReadable) {
    HTTPParser parser;
    const std::string bytes = "DELETE /m/7?since=3&q=a+b%20c#top HTTP/1.1\r\nHost: h\r\n"
                              "Set-Cookie: a=1\r\nX-Empty:\r\nset-cookie:  b=2 \r\n\r\n";
    ASSERT_EQ(parse(parser, bytes).status, Status::Complete);
    EXPECT_EQ(parser.getMethod(), "DELETE");
    EXPECT_EQ(parser.getPath(), "/m/7");
    EXPECT_EQ(parser.getQuery(), "since=3&q=a+b%20c") << "not decoded";
    using Fields = std::vector<std::pair<std::string_view, std::string_view>>;
    // The list keeps the two cookies apart and each name as it was spelt, which the joined form
    // below loses: from "a=1b=2" nobody can tell where one value ends.
    EXPECT_EQ(
        parser.getHeaders(),
        (Fields{{"Host", "h"}, {"Set-Cookie", "a=1"}, {"X-Empty", ""}, {"set-cookie", "b=2"}}));
    EXPECT_EQ(parser.getHeader("Set-Cookie"), "a=1b=2") << "the joined form stays";

    struct Case {
        std::string target;
        std::string query;
    };
    // The query starts after the first "?", and a later one belongs to it, so "/p?a=1?b" gives
    // "a=1?b". A "?" behind "#" is part of the fragment. An empty query and none look the same.
    const Case targets[] = {
        {"/", ""}, {"/p?", ""}, {"/p?a=1?b", "a=1?b"}, {"/p#f?x", ""}, {"http://h/p?x=1", "x=1"}};
    for (const Case& c : targets) {
        HTTPParser one;
        ASSERT_EQ(parse(one, get(c.target)).status, Status::Complete) << c.target;
        EXPECT_EQ(one.getQuery(), c.query) << c.target;
        EXPECT_EQ(one.getMethod(), "GET");
    }
    HTTPParser response;
    ASSERT_EQ(parse(response, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n").status,
              Status::Complete);
    EXPECT_EQ(response.getMethod(), "");
}

/// What the body limit of the test below answers.
size_t gBodyLimit = 0;

// What a limit keeps, wherever the reads split: the body up to it, the message ended where its
// declared length or its chunks pass it, and no 100 Continue for a body refused by its length.
TEST(HttpParserTest, ABodyIsKeptUpToItsLimitAndOnePastItEndsTheMessageThere) {
    const std::string post = "POST /up HTTP/1.1\r\nHost: h\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        size_t limit;
        std::string body;
        bool tooLarge;
        size_t consumed; ///< where the message ended
    };
    const std::string lengthHead = post + "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n";
    // The counts past the head can be added up. In the second chunked case 8 bytes are the first
    // chunk, 3 the next size line and 3 its data; 3 and 3 make 6, over the limit of 5, and the
    // message ends there. By length the verdict falls at the head, before any body byte is taken.
    // A limit of 0 does not refuse: the body is read to its end and dropped.
    const Case cases[] = {
        {"by length, within", lengthHead + "hello", 5, "hello", false, lengthHead.size() + 5},
        {"by length, past", lengthHead + "hello", 4, "", true, lengthHead.size()},
        {"by length, dropped", lengthHead + "hello", 0, "", false, lengthHead.size() + 5},
        {"chunked, within", chunked + "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", 5, "hello", false,
         chunked.size() + 20},
        // Ends with the chunk's bytes that passed the limit.
        {"chunked, past", chunked + "3\r\nhel\r\n3\r\nlo!\r\n0\r\n\r\n", 5, "", true,
         chunked.size() + 14},
        {"chunked, dropped", chunked + "3\r\nhel\r\n0\r\n\r\n", 0, "", false, chunked.size() + 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At once, and a byte at a time.
        for (const size_t step : {c.bytes.size(), size_t{1}}) {
            HTTPParser parser;
            gBodyLimit = c.limit;
            // The callback captures nothing, so the limit reaches it through `gBodyLimit`, which
            // is set before the first byte goes in.
            parser.setBodyLimit([](const HTTPParser& asked) {
                EXPECT_EQ(asked.getPath(), "/up") << "asked once the head is read";
                return gBodyLimit;
            });
            size_t offset = 0;
            bool continued = false;
            HTTPParser::Progress progress{0, Status::NeedMore};
            while (offset < c.bytes.size() && progress.status == Status::NeedMore) {
                progress = parser.tryParse(c.bytes.data() + offset,
                                           std::min(step, c.bytes.size() - offset));
                offset += progress.consumed;
                // Asked after each call, because the mark holds only while body bytes are missing
                // and is gone once taken.
                continued = continued || parser.takeContinue();
            }
            // A body past its limit ends the message as Complete with bodyTooLarge() set, not as
            // Rejected, so the request can still be answered.
            ASSERT_EQ(progress.status, Status::Complete);
            EXPECT_EQ(offset, c.consumed);
            EXPECT_EQ(parser.bodyTooLarge(), c.tooLarge);
            if (!c.tooLarge) {
                EXPECT_EQ(parser.getBody(), c.body);
            }
            // With all the bytes in one call the body is there before anyone can ask, so no 100
            // Continue is due. The case with limit 0 does get one, as its body is still read.
            if (c.bytes.starts_with(lengthHead)) {
                EXPECT_EQ(continued, !c.tooLarge && step == 1) << "only for a body to be taken";
            }
            if (c.tooLarge) {
                // The parser takes nothing more after this: the unread body bytes cannot be told
                // from a new request.
                EXPECT_EQ(parse(parser, get("/next")).status, Status::Rejected)
                    << "the rest of the body lies ahead";
            }
        }
    }
}

TEST(HttpParserTest, MalformedRequestLineIsRejectedForGood) {
    // In turn: a protocol that is not HTTP, a version that is not a number, a method with a
    // character outside the token set, and a word after the version.
    for (const std::string message : {"GET / XTTP/1.1\r\n\r\n", "GET / HTTP/a.1\r\n\r\n",
                                      "G@T / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1 extra\r\n\r\n"}) {
        SCOPED_TRACE(message);
        HTTPParser parser;
        EXPECT_EQ(parse(parser, message).status, Status::Rejected);
        // A sound request on the same parser is refused too, since after a broken one nobody knows
        // where the next begins.
        EXPECT_EQ(parse(parser, get("/")).status, Status::Rejected);
    }
}

TEST(HttpParserTest, ByteAtATimeCompletesOnceAtLastByte) {
    const std::string message = "POST /p?x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
    HTTPParser parser;
    for (size_t i = 0; i < message.size(); ++i) {
        const auto progress = parser.tryParse(message.data() + i, 1);
        // Each byte is taken at once, so the parser must itself keep a half-read name or value
        // between calls.
        ASSERT_EQ(progress.consumed, 1u) << "byte " << i;
        ASSERT_EQ(progress.status, i + 1 == message.size() ? Status::Complete : Status::NeedMore)
            << "byte " << i;
    }
    EXPECT_EQ(parser.getPath(), "/p");
}

TEST(HttpParserTest, PipelinedRequestsComeOutOneAtATime) {
    const std::string first = get("/a", "Host: h\r\nConnection: Keep-Alive\r\n");
    const std::string second = "POST /b HTTP/1.1\r\nContent-Length: 2\r\n\r\nxy";
    const std::string bytes = first + second;
    HTTPParser parser;

    const auto one = parse(parser, bytes);
    ASSERT_EQ(one.status, Status::Complete);
    EXPECT_EQ(one.consumed, first.size());
    EXPECT_EQ(parser.getPath(), "/a");
    EXPECT_TRUE(parser.isKeepAlive());

    const auto two = parser.tryParse(bytes.data() + one.consumed, bytes.size() - one.consumed);
    ASSERT_EQ(two.status, Status::Complete);
    EXPECT_EQ(one.consumed + two.consumed, bytes.size());
    EXPECT_EQ(parser.getPath(), "/b");
    // Nothing of the first request may linger: the second has neither a Connection nor a Host
    // field, so a leftover would show here.
    EXPECT_FALSE(parser.isKeepAlive());
    EXPECT_EQ(parser.getHeader("Host"), std::nullopt);
}

TEST(HttpParserTest, UpgradeStopsAtEndOfHeaders) {
    const std::string headers = test::rfcUpgradeRequest();
    // A WebSocket frame sent right behind the request, without waiting for the answer. It is not
    // HTTP and must be left to whoever takes over the connection.
    const std::string frame = test::clientFrame(0x81, "hello");
    const std::string bytes = headers + frame;
    HTTPParser parser;
    const auto progress = parse(parser, bytes);
    ASSERT_EQ(progress.status, Status::Complete);
    EXPECT_TRUE(parser.isUpgrade());
    EXPECT_EQ(progress.consumed, headers.size());
    EXPECT_EQ(parser.getHeader("Sec-WebSocket-Key"), test::kRfcKey);
}

TEST(HttpParserTest, OnlyAWebSocketUpgradeSwitchesAndAnyOtherIsAPlainRequest) {
    struct Case {
        std::string headers;
        bool upgrade;
    };
    // Both halves are needed: "websocket" among the protocols in Upgrade, in any case and with or
    // without a version, and "Upgrade" among the words in Connection. Whole words count, so
    // "websockets" is no match. Any other offer is passed over and the request handled as a plain
    // one, as HTTP lets a server ignore an Upgrade.
    const Case cases[] = {
        {"Upgrade: websocket\r\nConnection: Upgrade\r\n", true},
        {"Upgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n", true},
        {"Upgrade: h2c, websocket/13\r\nConnection: Upgrade\r\n", true},
        {"Upgrade: websocket\r\n", false},
        {"Connection: Upgrade\r\n", false},
        // Java's HttpClient and curl --http2.
        {"Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABk\r\n",
         false},
        {"Upgrade: websockets\r\nConnection: Upgrade\r\n", false},
        {"Upgrade: TLS/1.2\r\nConnection: Upgrade\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        // A plain request leaves the parser ready for the next one on the connection.
        const std::string first = get("/first", c.headers);
        const std::string bytes = first + get("/next");
        HTTPParser parser;
        const auto progress = parse(parser, bytes);
        ASSERT_EQ(progress.status, Status::Complete);
        EXPECT_EQ(parser.isUpgrade(), c.upgrade);
        EXPECT_EQ(progress.consumed, first.size());
        // After a switch the bytes that follow are no longer HTTP, so only a plain request is
        // followed by another.
        if (!c.upgrade) {
            const auto next = parser.tryParse(bytes.data() + first.size(), get("/next").size());
            EXPECT_EQ(next.status, Status::Complete);
            EXPECT_EQ(parser.getPath(), "/next");
        }
    }
}

// Feeds `bytes` in receive-buffer-sized passes; every pass but the last must take all its bytes.
void expectReadInPasses(HTTPParser& parser, const std::string& bytes) {
    constexpr size_t kPass = 1024;
    size_t offset = 0;
    while (true) {
        const size_t length = std::min(kPass, bytes.size() - offset);
        const auto progress = parser.tryParse(bytes.data() + offset, length);
        offset += progress.consumed;
        if (progress.status == Status::Complete) {
            break;
        }
        ASSERT_EQ(progress.status, Status::NeedMore);
        ASSERT_EQ(progress.consumed, length);
        // Wanting more with nothing left would repeat the loop for ever on a length of 0, so the
        // test stops here.
        ASSERT_LT(offset, bytes.size());
    }
    EXPECT_EQ(offset, bytes.size());
    EXPECT_FALSE(parser.isInMessage());
}

TEST(HttpParserTest, LargeBodiesAreReadInPassesAndDropped) {
    // 5 MiB, so 5120 passes of 1024 bytes for the body alone.
    constexpr size_t kBodySize = 5 * 1024 * 1024;
    {
        SCOPED_TRACE("content-length");
        const std::string bytes =
            "POST /upload HTTP/1.1\r\nContent-Length: " + std::to_string(kBodySize) + "\r\n\r\n" +
            std::string(kBodySize, 'b');
        HTTPParser parser;
        expectReadInPasses(parser, bytes);
        EXPECT_EQ(parser.getPath(), "/upload");
        EXPECT_EQ(parser.getUrl(), "/upload");
    }
    {
        SCOPED_TRACE("chunked");
        std::string bytes = "POST /chunks HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
        const std::string chunk = "3e8\r\n" + std::string(1000, 'c') + "\r\n";
        // Stops at the first multiple of 1000 not below the size: 5243 chunks, 5,243,000 bytes of
        // data.
        for (size_t sent = 0; sent < kBodySize; sent += 1000) {
            bytes += chunk;
        }
        bytes += "0\r\n\r\n";
        HTTPParser parser;
        expectReadInPasses(parser, bytes);
        EXPECT_EQ(parser.getPath(), "/chunks");
    }
}

TEST(HttpParserTest, ReadingHeadersAndInMessageTrackTheMessage) {
    HTTPParser parser;
    EXPECT_FALSE(parser.isInMessage());
    EXPECT_FALSE(parser.isReadingHeaders());

    // Cut where the answers change: after the request line, after the blank line, halfway through
    // the body of 4 bytes and at its end.
    const std::string parts[] = {"POST / HTTP/1.1\r\n", "Content-Length: 4\r\n\r\n", "ab", "cd"};
    struct Expected {
        Status status;
        bool readingHeaders;
        bool inMessage;
    };
    // Headers are being read from the first byte to the blank line, and the message lasts until
    // its final body byte; then both are false, as on a new parser.
    const Expected expected[] = {
        {Status::NeedMore, true, true},
        {Status::NeedMore, false, true},
        {Status::NeedMore, false, true},
        {Status::Complete, false, false},
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(parts[i]);
        EXPECT_EQ(parse(parser, parts[i]).status, expected[i].status);
        EXPECT_EQ(parser.isReadingHeaders(), expected[i].readingHeaders);
        EXPECT_EQ(parser.isInMessage(), expected[i].inMessage);
    }

    // The next message starts afresh.
    EXPECT_EQ(parse(parser, "GET /n").status, Status::NeedMore);
    EXPECT_TRUE(parser.isReadingHeaders());
    EXPECT_TRUE(parser.isInMessage());
}

} // namespace
