// Parses N pipelined keep-alive GETs of "/", as wrk sends them, fed as a connection feeds them:
// passes of the receive buffer's size, one message a call. Under callgrind, the difference
// between two counts of requests gives the instructions a request costs:
//   valgrind --tool=callgrind build-release/bench/parse_pipelined 101000

#include "net/http/http_request_parser.h"
#include "net/limits.h"

#include <algorithm>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    const size_t count = argc > 1 ? std::stoul(argv[1]) : 100000;
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: Keep-Alive\r\n\r\n";
    std::string stream;
    stream.reserve(count * request.size());
    for (size_t i = 0; i < count; ++i) {
        stream += request;
    }

    net::HTTPParser parser;
    size_t delivered = 0;
    for (size_t offset = 0; offset < stream.size();) {
        const size_t pass = std::min(net::kRecvBufferSize, stream.size() - offset);
        for (size_t used = 0; used < pass;) {
            const auto progress = parser.tryParse(stream.data() + offset + used, pass - used);
            used += progress.consumed;
            if (progress.status == net::HTTPParser::Status::Rejected) {
                std::fprintf(stderr, "rejected after %zu requests\n", delivered);
                return 1;
            }
            if (progress.status == net::HTTPParser::Status::Complete) {
                // What the session and dispatch ask of every request.
                if (parser.isUpgrade() || !parser.isKeepAlive() || parser.getPath() != "/") {
                    std::fprintf(stderr, "request %zu misread\n", delivered);
                    return 1;
                }
                parser.releaseMemory();
                ++delivered;
            }
        }
        offset += pass;
    }
    std::printf("%zu requests\n", delivered);
    return delivered == count ? 0 : 1;
}
