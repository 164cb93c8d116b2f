// HTTPParser fed the way a connection feeds it: read passes into one 1024-byte buffer, every
// unread byte handed over, unconsumed bytes kept for the next pass, one message per call. The
// fuzzer's bytes choose both the pass sizes and the stream.

#include "net/http/http_request_parser.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kBufferSize = 1024;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// One message's fields must be what the front end and dispatch rely on.
void checkMessage(const net::HTTPParser& parser) {
    const std::string& path = parser.getPath();
    // Empty only for a message that began with a status line, which has no target.
    check(path.empty() ? parser.getUrl().empty() : path[0] == '/' || path[0] == '*',
          "path begins with / or *");
    check(path.find('?') == std::string::npos && path.find('#') == std::string::npos,
          "path holds no query or fragment");
    // The verdict is the head's, whatever trailers a chunked body brought.
    check(parser.isKeepAlive() == (parser.getHeader("Connection") == "Keep-Alive"),
          "keep-alive exactly for Connection: Keep-Alive");
    check(!parser.isInMessage() && !parser.isReadingHeaders(), "a complete message is over");
    if (!parser.getUrl().empty()) {
        // A request's body is framed one way only: one decimal length, or chunked.
        const auto length = parser.getHeader("Content-Length");
        check(!length || (!length->empty() &&
                          length->find_first_not_of("0123456789") == std::string::npos),
              "a length is one decimal number");
        check(!length || !parser.getHeader("Transfer-Encoding"),
              "no length with a transfer coding");
    }
    for (const char* name : {"Connection", "Expect", "Host"}) {
        const auto value = parser.getHeader(name);
        check(!value || value->empty() || (!isBlank(value->front()) && !isBlank(value->back())),
              "no blank around a value");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    net::HTTPParser parser;
    char buffer[kBufferSize];
    size_t buffered = 0;

    while (input.remaining_bytes() > 0) {
        // One read pass: the socket gives between one byte and the free space.
        const size_t room = kBufferSize - buffered;
        const size_t want = input.ConsumeIntegralInRange<size_t>(1, room);
        const std::string bytes = input.ConsumeBytesAsString(want);
        if (bytes.empty()) {
            // An empty read is the end of the stream, never data for the parser.
            break;
        }
        std::memcpy(buffer + buffered, bytes.data(), bytes.size());
        buffered += bytes.size();

        size_t used = 0;
        while (used < buffered) {
            const size_t length = buffered - used;
            check(length != 0, "never a zero-length call");
            const auto progress = parser.tryParse(buffer + used, length);
            check(progress.consumed <= length, "consumed within what was given");
            if (progress.status == net::HTTPParser::Status::Rejected) {
                // The connection closes here.
                return 0;
            }
            if (progress.status == net::HTTPParser::Status::NeedMore) {
                check(progress.consumed == length, "an incomplete message takes every byte");
                check(!parser.takeContinue() || !parser.isReadingHeaders(),
                      "100 Continue only once the head is in");
                check(!parser.takeContinue(), "100 Continue once");
                used += progress.consumed;
                break;
            }
            checkMessage(parser);
            check(!parser.takeContinue(), "no 100 Continue once the body is in");
            if (parser.isUpgrade() || !parser.isKeepAlive()) {
                // WebSocket from here on, or the response closes the connection.
                return 0;
            }
            if (progress.consumed == 0) {
                break;
            }
            used += progress.consumed;
        }
        std::memmove(buffer, buffer + used, buffered - used);
        buffered -= used;
        if (buffered == kBufferSize) {
            // A full buffer nobody takes from closes the connection.
            return 0;
        }
    }
    return 0;
}
