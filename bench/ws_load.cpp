// WebSocket echo load: N connections spread over T epoll threads, each keeping W masked text
// frames of S bytes in flight, every echo checked byte for byte against what was sent.
// Prints one JSON line: messages per second over the measured span, p50/p99 latency, errors,
// and the close frames the server sent by status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Defaults that main overrides from the command line; the workers share one instance through a
// pointer and only read it. Durations are in seconds.
struct Options {
    const char* host = "127.0.0.1";
    int port = 8080;
    int conns = 64;
    size_t size = 32;
    int window = 1;
    double duration = 5;
    double warmup = 1;
    int threads = 4;
};

constexpr size_t kHistogramBuckets = 1'000'000; // one per microsecond up to a second
// onReadable looks for this text in the 101 response. It answers the fixed Sec-WebSocket-Key that
// onConnected sends, so the two must change together.
constexpr const char* kAcceptForSampleKey = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

/// The alphabet over and over, long enough for any payload from any starting letter: payloads
/// are slices of it, so making and checking a 64 KiB one costs a copy, not a loop of divisions.
std::string alphabetRun(size_t size) {
    // payloadOf starts a slice at offset 25 at the latest, so 26 spare letters keep it in bounds:
    // for size 32 the run has 58 letters and the last slice ends at index 56.
    std::string run(size + 26, '\0');
    for (size_t i = 0; i < run.size(); ++i) {
        run[i] = static_cast<char>('a' + i % 26);
    }
    return run;
}

/// The payload of message `seq` on connection `id`: differs per connection and per message, so
/// an echo delivered to the wrong connection or out of order is caught.
const char* payloadOf(const std::string& run, uint32_t id, uint64_t seq) {
    // Connection 1, message 2 gives (31 + 14) % 26 = 19, a slice starting at 't'. As 7 and 26
    // share no factor, a connection goes through 26 different offsets before one repeats.
    return run.data() + (id * 31u + seq * 7u) % 26;
}

// A connection moves from left to right. Dead can follow any of the other states and is final, its
// descriptor closed and set to -1.
enum class State { Connecting, Handshake, Open, Dead };

// Owned by one Worker, which registers it with epoll by its index in conns.
struct Conn {
    int fd = -1;
    uint32_t id = 0;
    State state = State::Connecting;
    // Bytes queued for sending, of which the first outOffset are already sent; flush resets both
    // once everything has gone.
    std::string out;
    size_t outOffset = 0;
    // Bytes received but not yet consumed; it may end in part of a response head or of a frame.
    std::string in;
    std::deque<int64_t> sentAt; // send time of each message in flight, oldest first
    uint64_t nextSeq = 0;       // sequence of the next message to send
    uint64_t ackSeq = 0;        // sequence of the next echo expected
    // Mirrors whether EPOLLOUT is registered for fd, so updateInterest can skip needless system
    // calls.
    bool wantWrite = false;
};

// One thread's share of the load. Nothing in it is locked: its thread alone touches it while
// running, and main reads the totals after joining.
struct Worker {
    const Options* opt = nullptr;
    std::vector<Conn> conns;
    std::vector<uint32_t> histogram;
    // Echoes that took a second or longer, which have no histogram bucket; they still count in
    // messages.
    uint64_t overflow = 0;
    uint64_t messages = 0;
    uint64_t errors = 0;
    uint64_t mismatches = 0;
    /// Close frames the server sent, by status.
    std::map<uint16_t, uint64_t> closes;
    int openConns = 0;
    // Once this equals the number of connections, run stops early.
    int deadConns = 0;
    // The span is half open, from measureFrom up to but excluding measureTo, in nowNs time.
    int64_t measureFrom = 0;
    int64_t measureTo = 0;
    uint32_t rng = 0x9e3779b9u;
    int epfd = -1;
    std::string alphabet;

    // A xorshift generator: a nonzero state never turns into zero, so the seed must not be zero.
    uint32_t nextMask() {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        return rng;
    }

    // Queues the next message of the connection as one masked frame and advances nextSeq. It sends
    // nothing; sendBatch records the send time and flush does the writing.
    void appendFrame(Conn& c) {
        const size_t size = opt->size;
        // FIN bit plus the text opcode: the whole message is in one frame.
        c.out.push_back(static_cast<char>(0x81));
        if (size < 126) {
            // The top bit says the payload is masked, which the protocol demands of clients. A
            // size of 32 gives 0xA0.
            c.out.push_back(static_cast<char>(0x80 | size));
        } else if (size < 65536) {
            // 126 announces a 16-bit big-endian length: 1000 is sent as 0xFE 0x03 0xE8.
            c.out.push_back(static_cast<char>(0x80 | 126));
            c.out.push_back(static_cast<char>(size >> 8));
            c.out.push_back(static_cast<char>(size & 0xff));
        } else {
            // 127 announces a 64-bit length, sent from the highest byte down; 65536 becomes 00 00
            // 00 00 00 01 00 00.
            c.out.push_back(static_cast<char>(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8) {
                c.out.push_back(static_cast<char>((static_cast<uint64_t>(size) >> shift) & 0xff));
            }
        }
        const uint32_t mask = nextMask();
        char key[4];
        std::memcpy(key, &mask, 4);
        c.out.append(key, 4);
        const size_t payloadAt = c.out.size();
        // Growing the string can move its buffer, so the output pointer is taken only after this.
        c.out.resize(payloadAt + size);
        const char* payload = payloadOf(alphabet, c.id, c.nextSeq++);
        // Masked eight bytes at a time: the key repeats every four.
        uint64_t wide = 0;
        std::memcpy(&wide, key, 4);
        std::memcpy(reinterpret_cast<char*>(&wide) + 4, key, 4);
        char* out = &c.out[payloadAt];
        size_t i = 0;
        // Copying through memcpy keeps this valid at any alignment; the header length leaves the
        // payload at arbitrary offsets.
        for (; i + 8 <= size; i += 8) {
            uint64_t chunk = 0;
            std::memcpy(&chunk, payload + i, 8);
            chunk ^= wide;
            std::memcpy(out + i, &chunk, 8);
        }
        // i starts here at a multiple of eight, so i & 3 continues the key in step. With 13 bytes,
        // one chunk covers eight and the last five use key bytes 0, 1, 2, 3, 0.
        for (; i < size; ++i) {
            out[i] = static_cast<char>(payload[i] ^ key[i & 3]);
        }
    }

    // epoll is level triggered here, so EPOLLOUT left on for an idle socket would wake the loop
    // constantly; it stays on only while output waits.
    void updateInterest(Conn& c, bool write) {
        if (write == c.wantWrite) {
            return;
        }
        c.wantWrite = write;
        epoll_event ev{};
        ev.events = EPOLLIN | (write ? EPOLLOUT : 0u);
        // The index comes from the address, so c must be an element of conns, not a copy.
        ev.data.u32 = static_cast<uint32_t>(&c - conns.data());
        epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
    }

    // Retires a connection and counts one error. Repeated calls do nothing, so callers need not
    // know whether a helper has already failed it.
    void fail(Conn& c) {
        if (c.state == State::Dead) {
            return;
        }
        if (c.state == State::Open) {
            --openConns;
        }
        ++errors;
        ++deadConns;
        c.state = State::Dead;
        epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
    }

    // Sends until the queue is empty or the socket is full; in the latter case EPOLLOUT brings run
    // back here for the rest. It may fail the connection, so callers must check the state before
    // going on.
    void flush(Conn& c) {
        while (c.outOffset < c.out.size()) {
            // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise
            // SIGPIPE and end the whole process.
            const ssize_t n =
                ::send(c.fd, c.out.data() + c.outOffset, c.out.size() - c.outOffset, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    updateInterest(c, true);
                    return;
                }
                if (errno == EINTR) {
                    continue;
                }
                fail(c);
                return;
            }
            c.outOffset += static_cast<size_t>(n);
        }
        c.out.clear();
        c.outOffset = 0;
        updateInterest(c, false);
    }

    // Queues count messages under one timestamp, pushing one send time per frame so that sentAt
    // stays in step with the sequence numbers. The caller must flush.
    void sendBatch(Conn& c, int count, int64_t now) {
        for (int i = 0; i < count; ++i) {
            appendFrame(c);
            // Time spent waiting in the output queue therefore counts as latency.
            c.sentAt.push_back(now);
        }
    }

    void onConnected(Conn& c) {
        int err = 0;
        socklen_t len = sizeof err;
        // Writability only says that a non-blocking connect has finished; SO_ERROR says whether it
        // succeeded.
        if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            fail(c);
            return;
        }
        c.state = State::Handshake;
        c.out = "GET /ws HTTP/1.1\r\nHost: ";
        c.out.append(opt->host).append(":").append(std::to_string(opt->port));
        c.out.append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n");
        // A complete send also turns off the EPOLLOUT interest that run registered for the
        // connect.
        flush(c);
    }

    /// Takes every complete frame in the input; returns how many echoes were taken.
    int takeFrames(Conn& c, int64_t now) {
        int taken = 0;
        // Start of the next unread frame. Consumed bytes are erased once, after the loop, so a
        // batch of small frames costs one move.
        size_t at = 0;
        const size_t size = opt->size;
        for (;;) {
            if (c.in.size() - at < 2) {
                break;
            }
            const auto* p = reinterpret_cast<const unsigned char*>(c.in.data() + at);
            size_t header = 2;
            uint64_t length = p[1] & 0x7f;
            if (length == 126) {
                header = 4;
            } else if (length == 127) {
                header = 10;
            }
            // The extended length bytes may not have arrived yet, so they are read only after this
            // check.
            if (c.in.size() - at < header) {
                break;
            }
            if (length == 126) {
                length = (static_cast<uint64_t>(p[2]) << 8) | p[3];
            } else if (length == 127) {
                length = 0;
                for (int i = 0; i < 8; ++i) {
                    length = (length << 8) | p[2 + i];
                }
            }
            // Subtracting from what is available avoids the overflow that adding a 64-bit length
            // from the wire could cause. The check above ensures the left side does not go below
            // zero.
            if (c.in.size() - at - header < length) {
                break;
            }
            if (p[0] == 0x88) {
                // The server ends the connection: its status says why (1009: too big for it).
                const uint16_t status =
                    length >= 2 ? static_cast<uint16_t>((p[header] << 8) | p[header + 1]) : 0;
                // A close frame too short to carry a status is counted under 0.
                ++closes[status];
                fail(c);
                return -1;
            }
            // Only a complete, unmasked text frame of the sent size, with a message still in
            // flight, can be an echo; any other frame, a ping included, ends the connection as a
            // mismatch. Testing the length first also keeps memcmp inside the payload.
            bool ok = p[0] == 0x81 && (p[1] & 0x80) == 0 && length == size && !c.sentAt.empty();
            if (ok) {
                ok = std::memcmp(payloadOf(alphabet, c.id, c.ackSeq), c.in.data() + at + header,
                                 size) == 0;
            }
            if (!ok) {
                ++mismatches;
                fail(c);
                return -1;
            }
            ++c.ackSeq;
            const int64_t sent = c.sentAt.front();
            c.sentAt.pop_front();
            // Arrival decides whether an echo is measured. Those outside the span are still
            // checked and consumed, which keeps ackSeq and sentAt aligned.
            if (now >= measureFrom && now < measureTo) {
                ++messages;
                // Whole microseconds, rounded down: 1,234,567 ns falls in bucket 1234.
                const uint64_t us = static_cast<uint64_t>((now - sent) / 1000);
                if (us < kHistogramBuckets) {
                    ++histogram[us];
                } else {
                    ++overflow;
                }
            }
            ++taken;
            at += header + length;
        }
        c.in.erase(0, at);
        return taken;
    }

    // Reads what has arrived, completes the handshake if it is pending, then answers each echo
    // with a new message, which keeps the window full. buf is scratch space shared by the worker's
    // connections.
    void onReadable(Conn& c, char* buf, size_t cap) {
        for (;;) {
            const ssize_t n = ::recv(c.fd, buf, cap, 0);
            if (n > 0) {
                c.in.append(buf, static_cast<size_t>(n));
                // A short read suggests the socket is drained, which saves one more recv; if more
                // arrives, level-triggered epoll reports it again.
                if (static_cast<size_t>(n) < cap) {
                    break;
                }
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Closed by the server, or reset: a close frame before the end says why.
            if (c.state == State::Open) {
                // Frames read just before the end are still in the buffer. If this call already
                // fails the connection, the fail below does nothing.
                takeFrames(c, nowNs());
            }
            fail(c);
            return;
        }
        // Taken once after reading, so all echoes of this pass share an arrival time, which is
        // also the send time of their replacements.
        const int64_t now = nowNs();
        if (c.state == State::Handshake) {
            // The head may arrive in pieces; until its blank line is there, the bytes stay in the
            // buffer for the next call.
            const size_t end = c.in.find("\r\n\r\n");
            if (end == std::string::npos) {
                return;
            }
            const std::string head = c.in.substr(0, end);
            // rfind from position 0 tests the prefix alone.
            if (head.rfind("HTTP/1.1 101", 0) != 0 ||
                head.find(kAcceptForSampleKey) == std::string::npos) {
                fail(c);
                return;
            }
            // Anything after the head is already frame data and must be kept.
            c.in.erase(0, end + 4);
            c.state = State::Open;
            ++openConns;
            // Fills the window once; from here on, new messages go out only in exchange for
            // echoes.
            sendBatch(c, opt->window, now);
            flush(c);
            if (c.in.empty()) {
                return;
            }
        }
        // The flush above may have failed the connection.
        if (c.state != State::Open) {
            return;
        }
        const int taken = takeFrames(c, now);
        // Sending stops at the end of the span so that messages in flight can drain. A result of
        // -1 means the connection is gone.
        if (taken > 0 && now < measureTo) {
            sendBatch(c, taken, now);
            flush(c);
        }
    }

    // Body of a worker thread: starts all its connections, then serves their events until endAt, a
    // nowNs time, or until none is left alive. conns must not grow or move meanwhile, as events
    // refer to it by index.
    void run(int64_t endAt) {
        histogram.assign(kHistogramBuckets, 0);
        alphabet = alphabetRun(opt->size);
        epfd = epoll_create1(EPOLL_CLOEXEC);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(opt->port));
        inet_pton(AF_INET, opt->host, &addr.sin_addr);
        for (size_t i = 0; i < conns.size(); ++i) {
            Conn& c = conns[i];
            c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const int rc = ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            // EINPROGRESS is the normal answer of a non-blocking connect. An immediate success
            // takes the same path, since the socket then reports EPOLLOUT at once.
            if (rc != 0 && errno != EINPROGRESS) {
                ::close(c.fd);
                c.fd = -1;
                c.state = State::Dead;
                ++errors;
                ++deadConns;
                continue;
            }
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT;
            ev.data.u32 = static_cast<uint32_t>(i);
            // Set by hand to match the EPOLLOUT in this first registration; otherwise
            // updateInterest would skip turning it off.
            c.wantWrite = true;
            epoll_ctl(epfd, EPOLL_CTL_ADD, c.fd, &ev);
        }
        std::vector<char> buf(256 * 1024);
        std::vector<epoll_event> events(512);
        for (;;) {
            const int64_t now = nowNs();
            // Every connection gone (a server that refuses these frames): nothing to wait for.
            if (now >= endAt || deadConns == static_cast<int>(conns.size())) {
                break;
            }
            // The extra millisecond makes up for the division rounding down: with 0.4 ms left, a
            // timeout of 0 would spin.
            const int timeoutMs = static_cast<int>((endAt - now) / 1'000'000) + 1;
            const int n =
                epoll_wait(epfd, events.data(), static_cast<int>(events.size()), timeoutMs);
            // An interrupted wait returns -1, which skips this loop and goes back to the clock
            // check.
            for (int i = 0; i < n; ++i) {
                Conn& c = conns[events[i].data.u32];
                if (c.state == State::Dead) {
                    continue;
                }
                if (c.state == State::Connecting) {
                    if (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
                        onConnected(c);
                    }
                    // Input that is already waiting is reported again by the next wait.
                    continue;
                }
                if (events[i].events & EPOLLOUT) {
                    flush(c);
                    if (c.state == State::Dead) {
                        continue;
                    }
                }
                // Errors and hang-ups go through recv too, so data that came before them is still
                // read.
                if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
                    onReadable(c, buf.data(), buf.size());
                }
            }
        }
        // Connections still open at the end are closed without counting as errors.
        for (Conn& c : conns) {
            if (c.state != State::Dead) {
                if (c.state != State::Open) {
                    ++errors; // never got through the handshake
                }
                ::close(c.fd);
            }
        }
        ::close(epfd);
    }
};

// Text that is not a number gives 0, which main's check then refuses for threads, connections,
// window and size.
double argNumber(const char* value) { return std::strtod(value, nullptr); }

} // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--host") {
            opt.host = value;
        } else if (key == "--port") {
            opt.port = static_cast<int>(argNumber(value));
        } else if (key == "--conns") {
            opt.conns = static_cast<int>(argNumber(value));
        } else if (key == "--size") {
            opt.size = static_cast<size_t>(argNumber(value));
        } else if (key == "--window") {
            opt.window = static_cast<int>(argNumber(value));
        } else if (key == "--duration") {
            opt.duration = argNumber(value);
        } else if (key == "--warmup") {
            opt.warmup = argNumber(value);
        } else if (key == "--threads") {
            opt.threads = static_cast<int>(argNumber(value));
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    if (opt.threads < 1 || opt.conns < 1 || opt.window < 1 || opt.size < 1) {
        std::fprintf(stderr, "bad options\n");
        return 2;
    }
    // Leaves no worker without a connection.
    if (opt.threads > opt.conns) {
        opt.threads = opt.conns;
    }

    // All workers get the same span, computed from one start time, so their counts can be added
    // up.
    const int64_t start = nowNs();
    const int64_t measureFrom = start + static_cast<int64_t>(opt.warmup * 1e9);
    const int64_t measureTo = measureFrom + static_cast<int64_t>(opt.duration * 1e9);
    std::vector<Worker> workers(static_cast<size_t>(opt.threads));
    for (int i = 0; i < opt.conns; ++i) {
        // Deals connections out in turn: 5 over 2 threads gives ids 0, 2, 4 and 1, 3. The id is
        // unique across workers, unlike the index within conns.
        Worker& w = workers[static_cast<size_t>(i % opt.threads)];
        Conn c;
        c.id = static_cast<uint32_t>(i);
        w.conns.push_back(std::move(c));
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < workers.size(); ++i) {
        workers[i].opt = &opt;
        workers[i].measureFrom = measureFrom;
        workers[i].measureTo = measureTo;
        // Gives each worker its own sequence of masks.
        workers[i].rng += static_cast<uint32_t>(i) * 2654435761u;
        // A little past the measured span, so echoes of the last sends are still read.
        threads.emplace_back([&w = workers[i], measureTo] { w.run(measureTo + 200'000'000); });
    }
    // The workers' counters are plain integers, so they may be read only after this.
    for (auto& t : threads) {
        t.join();
    }

    std::vector<uint64_t> histogram(kHistogramBuckets, 0);
    uint64_t messages = 0, errors = 0, mismatches = 0, overflow = 0;
    std::map<uint16_t, uint64_t> closes;
    for (const Worker& w : workers) {
        messages += w.messages;
        errors += w.errors;
        mismatches += w.mismatches;
        for (const auto& [status, count] : w.closes) {
            closes[status] += count;
        }
        overflow += w.overflow;
        for (size_t i = 0; i < kHistogramBuckets; ++i) {
            histogram[i] += w.histogram[i];
        }
    }
    // Walks the buckets to the message of the wanted rank: of 100 messages, q = 0.5 gives want =
    // 50 and finds the 51st fastest.
    auto percentile = [&](double q) -> double {
        const uint64_t total = messages;
        if (total == 0) {
            return 0;
        }
        const auto want = static_cast<uint64_t>(q * static_cast<double>(total));
        uint64_t seen = 0;
        for (size_t i = 0; i < kHistogramBuckets; ++i) {
            seen += histogram[i];
            if (seen > want) {
                // The middle of the bucket: latencies from 120 to just under 121 microseconds are
                // reported as 120.5.
                return static_cast<double>(i) + 0.5;
            }
        }
        // The rank falls among the echoes counted in overflow, so the result is capped at one
        // second.
        return static_cast<double>(kHistogramBuckets);
    };
    std::string closeText;
    for (const auto& [status, count] : closes) {
        closeText += (closeText.empty() ? "\"" : ", \"") + std::to_string(status) +
                     "\": " + std::to_string(count);
    }
    std::printf("{\"messages\": %llu, \"rate\": %.1f, \"p50_us\": %.1f, \"p99_us\": %.1f, "
                "\"errors\": %llu, \"mismatches\": %llu, \"over_1s\": %llu, \"closes\": {%s}}\n",
                static_cast<unsigned long long>(messages),
                static_cast<double>(messages) / opt.duration, percentile(0.50), percentile(0.99),
                static_cast<unsigned long long>(errors),
                static_cast<unsigned long long>(mismatches),
                static_cast<unsigned long long>(overflow), closeText.c_str());
    return 0;
}
