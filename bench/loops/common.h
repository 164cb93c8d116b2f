// What every loop prototype shares, so that they differ in their loop alone: the answer bytes,
// the request scan over the 1024-byte receive buffer, the gathered output, the listening socket
// and the stop on standard input.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace loops {

inline constexpr int kWorkers = 4;
inline constexpr size_t kReadPass = 1024; // the real server's receive buffer
inline constexpr int kMaxGather = 64;     // answers per gathered write

inline const std::string kKeepAnswer =
    "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 185\r\n\r\n" +
    std::string(185, 'x');
inline const std::string kCloseAnswer =
    "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 185\r\n\r\n" + std::string(185, 'x');

// Answers owed to one connection, in order: `keep` keep-alive ones, then maybe one Close. All
// answers are the same bytes, so a count stands for the queue; `sent` bytes of the first are out.
struct Output {
    uint32_t keep = 0;
    bool close = false;    // a Close answer is owed after the keep-alive ones
    bool finished = false; // the Close answer is out: shut the sending side
    size_t sent = 0;

    bool empty() const { return keep == 0 && !close; }

    int gather(iovec* iov, int max) const {
        int n = 0;
        size_t skip = sent;
        for (uint32_t i = 0; i < keep && n < max; ++i, skip = 0) {
            iov[n++] = {const_cast<char*>(kKeepAnswer.data()) + skip, kKeepAnswer.size() - skip};
        }
        if (close && n < max) {
            iov[n++] = {const_cast<char*>(kCloseAnswer.data()) + skip, kCloseAnswer.size() - skip};
        }
        return n;
    }

    void consumed(size_t bytes) {
        bytes += sent;
        const size_t whole = std::min<size_t>(keep, bytes / kKeepAnswer.size());
        keep -= static_cast<uint32_t>(whole);
        bytes -= whole * kKeepAnswer.size();
        sent = bytes;
        if (keep == 0 && close && bytes == kCloseAnswer.size()) {
            close = false;
            finished = true;
            sent = 0;
        }
    }
};

// Bytes received and not yet part of a complete request.
struct Input {
    char buf[kReadPass];
    size_t used = 0;

    char* tail() { return buf + used; }
    size_t room() const { return kReadPass - used; }
};

// Queues an answer for every complete request in data[0, size) and returns how many bytes they
// took. Once a request did not ask for Keep-Alive nothing after it is answered.
inline size_t scan(const char* data, size_t size, Output& out) {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    static constexpr std::string_view kKeep = "\r\nConnection: Keep-Alive\r\n";
    const std::string_view all(data, size);
    size_t start = 0;
    while (!out.close && !out.finished) {
        const size_t end = all.find(kEnd, start);
        if (end == std::string_view::npos) {
            break;
        }
        const std::string_view head = all.substr(start, end + 2 - start);
        if (head.find(kKeep) != std::string_view::npos) {
            ++out.keep;
        } else {
            out.close = true;
        }
        start = end + kEnd.size();
    }
    return (out.close || out.finished) ? size : start;
}

// Scans what `in` holds after a pass and keeps the incomplete rest at its front. False when a
// full buffer holds no complete request: that connection can never move again.
inline bool scan_input(Input& in, Output& out) {
    const size_t took = scan(in.buf, in.used, out);
    std::memmove(in.buf, in.buf + took, in.used - took);
    in.used -= took;
    return in.used < kReadPass;
}

inline void set_nodelay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A non-blocking IPv4 listening socket on 127.0.0.1:port; several may share the port with
// `reuseport`.
inline int listen_on(uint16_t port, bool reuseport, bool nonblocking = true) {
    const int fd =
        socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (reuseport) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 4096) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    return fd;
}

inline uint16_t port_arg(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "usage: %s PORT [options]\n", argv[0]);
        std::exit(2);
    }
    return static_cast<uint16_t>(port);
}

// Blocks until a byte (or the end) arrives on standard input.
inline void wait_for_stdin() {
    char byte;
    while (read(0, &byte, 1) < 0) {
    }
}

} // namespace loops
