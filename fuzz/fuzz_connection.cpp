// The whole connection path: a real connection and session, with the server's own callbacks and
// the site over a small web root, on a loop this target turns on a clock it moves. The fuzzer's
// bytes are a client: what it writes and in what pieces, when and how much it reads, how time
// passes, when it half-closes. Whatever it does, the output must be well-formed responses (or,
// after an upgrade, echo frames) in order, the queue must stay bounded, and once the client ends
// its side the connection must close within a bounded number of turns, leaving no descriptor.

#include "framework/file_cache.h"
#include "framework/http_server.h"
#include "net/http/http_session.h"
#include "net/http/http_session_handlers.h"
#include "net/limits.h"
#include "net/stream/tcp_connection.h"
#include "orvane_application.h"
#include "support/manual_clock.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

using namespace std::chrono_literals;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

/// The site over a web root with a small file and one large enough to be streamed.
struct Site {
    std::filesystem::path root;
    FileCache files;
    OrvaneApplication application;

    Site() {
        root = std::filesystem::temp_directory_path() /
               ("orvane-fuzz-conn-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        std::ofstream(root / "small.txt") << "small file\n";
        std::ofstream(root / "large.bin") << std::string(200 * 1024, 'L');
        files.wwwroot = root.string();
        files.refresh();
        application.setup_routes();
        // The trace of echoed messages is not what is checked here.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~Site() { std::filesystem::remove_all(root); }
};

/// Checks the server's output as it arrives: responses with exactly their promised bodies (none
/// after a HEAD, which shows as a head followed by the next head), each after at most one
/// "100 Continue", then, after a 101, frames; or, last, the answer to a rejected request.
class OutputChecker {
public:
    void add(std::string_view bytes) {
        mPending.append(bytes);
        while (step()) {
        }
    }

private:
    bool step() {
        if (!mFrames && !mPending.empty() && mPending[0] != 'H') {
            // An upgrade without a key gets no handshake: echoes follow the responses directly.
            mFrames = true;
        }
        if (mFrames) {
            return frame();
        }
        const size_t end = mPending.find("\r\n\r\n");
        if (end == std::string::npos) {
            check(mPending.size() < 512, "a head is short");
            return false;
        }
        const std::string head = mPending.substr(0, end + 4);
        if (head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) == 0) {
            mPending.erase(0, head.size());
            mFrames = true;
            return true;
        }
        if (head == "HTTP/1.1 100 Continue\r\n\r\n") {
            // Asked for by a head with a body to come; that request's response comes next.
            check(!mContinued, "one interim answer per request");
            mContinued = true;
            mPending.erase(0, head.size());
            return true;
        }
        if (isRefusal(head)) {
            // A rejected request's answer: nothing is answered behind it.
            mPending.erase(0, head.size());
            mRefused = true;
            return true;
        }
        check(!mRefused, "nothing answered after a refusal");
        check(head.rfind("HTTP/1.1 200 OK\r\nConnection: ", 0) == 0, "a 200 status line first");
        mContinued = false;
        const size_t length = head.find("Content-Length: ");
        check(length != std::string::npos, "every response has a length");
        const size_t bodySize = std::stoul(head.substr(length + 16));
        const std::string_view rest = std::string_view(mPending).substr(head.size());
        const bool frameNext = !rest.empty() && (rest[0] == '\x81' || rest[0] == '\x88');
        if (rest.rfind("HTTP/1.1 ", 0) == 0 || frameNext || (rest.empty() && mEnded)) {
            // The answer to a HEAD: no body. No body served here begins like a head or a frame.
            mPending.erase(0, head.size());
            return true;
        }
        if (rest.size() < bodySize) {
            return false;
        }
        mPending.erase(0, head.size() + bodySize);
        return true;
    }

    /// The whole answer to a request the parser rejects, which nothing follows.
    static bool isRefusal(const std::string& head) {
        for (const char* status : {"400 Bad Request", "431 Request Header Fields Too Large",
                                   "503 Service Unavailable"}) {
            if (head == std::string("HTTP/1.1 ") + status +
                            "\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n") {
                return true;
            }
        }
        return false;
    }

    bool frame() {
        if (mPending.size() < 2) {
            return false;
        }
        const auto first = static_cast<unsigned char>(mPending[0]);
        if (first == 0x88) {
            if (mPending.size() < 4) {
                return false;
            }
            check(mPending.rfind(std::string("\x88\x02\x03\xF1", 4), 0) == 0, "only close 1009");
            check(mPending.size() == 4, "nothing after the close frame");
            mPending.clear();
            return false;
        }
        check(first == 0x81, "echoes are final text frames");
        const auto second = static_cast<unsigned char>(mPending[1]);
        check((second & 0x80) == 0, "echoes are not masked");
        size_t header = 2;
        uint64_t length = second & 0x7F;
        const size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (mPending.size() < header + extended) {
            return false;
        }
        if (extended != 0) {
            length = 0;
            for (size_t i = 0; i < extended; ++i) {
                length = (length << 8) | static_cast<unsigned char>(mPending[header + i]);
            }
            header += extended;
        }
        check(length <= 4096, "no echo larger than a joined message may be");
        if (mPending.size() < header + length) {
            return false;
        }
        mPending.erase(0, header + length);
        return true;
    }

public:
    bool mEnded = false;

private:
    std::string mPending;
    bool mFrames = false;
    bool mContinued = false;
    bool mRefused = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Site site;
    FuzzedDataProvider input(data, size);

    test::ManualClock clock;
    const size_t baseline = openDescriptors();
    {
        net::EventLoop loop(clock.source());
        int ends[2];
        check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0,
              "a socket pair");
        const int client = ends[0];

        auto options = std::make_shared<net::ConnectionOptions>();
        options->headerTimeout = 100ms;
        options->idleTimeout = 150ms;
        options->lingerTimeout = 200ms;
        options->writeHighWater = 64 * 1024;
        options->maxWebSocketMessage = 4096;
        auto connection = net::TcpConnection::create(loop, ends[1], options);
        auto session = std::make_shared<net::HttpSession>(connection, *options);
        net::HttpSessionHandlers handlers;
        handlers.setHttpCallback(HTTPServer::httpEnterCallbackDefault);
        handlers.setWSCallback(HTTPServer::wsEnterCallbackDefault);
        session->setHandlers(handlers);
        connection->start(session);
        session->start();
        session.reset();

        // The most one connection may hold: the mark, one large response, one pass of echoes.
        const size_t bound = options->writeHighWater + 256 * 1024 + 200 * net::kChunkCost;
        OutputChecker output;
        char buffer[65536];
        auto readSome = [&](size_t most) {
            const ssize_t got = ::recv(client, buffer, std::min(most, sizeof buffer), 0);
            if (got > 0) {
                output.add(std::string_view(buffer, static_cast<size_t>(got)));
            }
            return got;
        };
        bool halfClosed = false;
        while (input.remaining_bytes() > 0) {
            switch (input.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: {
                const std::string bytes =
                    input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(1, 4096));
                if (!halfClosed) {
                    [[maybe_unused]] const ssize_t sent =
                        ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                }
                break;
            }
            case 1:
                readSome(input.ConsumeIntegralInRange<size_t>(1, 65536));
                break;
            case 2:
                clock.advance(std::chrono::milliseconds(input.ConsumeIntegralInRange<int>(0, 250)));
                break;
            case 3:
                if (input.ConsumeBool()) {
                    ::shutdown(client, SHUT_WR);
                    halfClosed = true;
                }
                break;
            }
            loop.runTurn(0ms);
            check(!connection->isOpen() || connection->queuedCost() <= bound, "queue bounded");
        }

        // The client ends its side and reads everything: the connection must end soon.
        ::shutdown(client, SHUT_WR);
        bool ended = false;
        for (int turn = 0; turn < 20000 && !ended; ++turn) {
            loop.runTurn(0ms);
            const ssize_t got = readSome(sizeof buffer);
            ended = got == 0 || (got < 0 && errno != EAGAIN);
            clock.advance(1ms);
        }
        check(ended, "the connection ends once the client has ended its side");
        output.mEnded = true;
        output.add("");
        check(!connection->isOpen(), "closed");
        ::close(client);
    }
    check(openDescriptors() == baseline, "no descriptor left behind");
    return 0;
}
