// The protocol of the ceiling servers: own_epoll.cpp and own_uring.cpp built with LOOPS_CEILING
// answer with bytes captured from our server instead of common.h's one fixed answer, so that the
// benchmark can set the real server beside a loop that does nothing but answer it.
//
// The answers come from a directory at start (bench.py writes it from our server's own replies):
// `index` has one line per answer, `PATH KEEP CLOSE`, naming the files of the keep-alive and the
// Close answer for that request target (`*` for any other target), and `upgrade FILE`, the 101
// answer to a WebSocket upgrade. After an upgrade each masked frame is echoed unmasked with the
// same opcode; a close frame is echoed, then the connection ends. The interface is common.h's:
// Input, Output (gather, consumed, empty, finished), scan and scan_input.
#pragma once

#include "common.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace ceiling {

using loops::Input;

struct Answer {
    std::string path;  // the request target; "*" for any other
    std::string keep;  // the answer to a request with `Connection: Keep-Alive`
    std::string close; // the answer to any other
};

inline std::vector<Answer> answers;
inline std::string upgrade;

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Loads the answers of `dir` (above); exits when it has none.
inline void load(const char* dir) {
    if (dir == nullptr) {
        std::fprintf(stderr, "the ceiling server needs its answers' directory after the port\n");
        std::exit(2);
    }
    const std::string base = std::string(dir) + "/";
    std::istringstream index(read_file(base + "index"));
    for (std::string line; std::getline(index, line);) {
        std::istringstream fields(line);
        std::string first, keep, close;
        fields >> first >> keep;
        if (first == "upgrade") {
            upgrade = read_file(base + keep);
        } else if (fields >> close) {
            answers.push_back({first, read_file(base + keep), read_file(base + close)});
        }
    }
    if (answers.empty()) {
        std::fprintf(stderr, "no answers in %sindex\n", base.c_str());
        std::exit(2);
    }
}

inline const Answer* answer_for(std::string_view target) {
    const Answer* other = nullptr;
    for (const Answer& a : answers) {
        if (a.path == target) {
            return &a;
        }
        if (a.path == "*") {
            other = &a;
        }
    }
    return other;
}

// What one connection is owed, in order: answers (bytes that live as long as the process), then
// WebSocket echoes (bytes of its own). `sent` bytes of the first answer, `echoSent` of the echoes
// are out.
struct Output {
    std::vector<std::string_view> owed;
    size_t front = 0; // owed[front] is the first not yet out
    size_t sent = 0;
    std::string echoes;
    size_t echoSent = 0;
    bool upgraded = false;
    bool closing = false;  // a last answer is owed: nothing after it is answered
    bool finished = false; // the last answer is out: shut the sending side

    bool empty() const { return front == owed.size() && echoSent == echoes.size(); }

    void owe(std::string_view bytes) { owed.push_back(bytes); }

    int gather(iovec* iov, int max) const {
        int n = 0;
        size_t skip = sent;
        for (size_t i = front; i < owed.size() && n < max; ++i, skip = 0) {
            iov[n++] = {const_cast<char*>(owed[i].data()) + skip, owed[i].size() - skip};
        }
        if (echoSent < echoes.size() && n < max) {
            iov[n++] = {const_cast<char*>(echoes.data()) + echoSent, echoes.size() - echoSent};
        }
        return n;
    }

    void consumed(size_t bytes) {
        while (bytes > 0 && front < owed.size()) {
            const size_t n = std::min(bytes, owed[front].size() - sent);
            sent += n;
            bytes -= n;
            if (sent == owed[front].size()) {
                ++front;
                sent = 0;
            }
        }
        if (front == owed.size()) {
            owed.clear();
            front = 0;
        }
        echoSent += bytes;
        if (echoSent == echoes.size()) {
            echoes.clear();
            echoSent = 0;
        }
        if (closing && empty()) {
            closing = false;
            finished = true;
        }
    }
};

// Echoes the complete frames of data[0, size) and returns the bytes they took.
inline size_t scan_frames(const char* data, size_t size, Output& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    size_t start = 0;
    while (!out.closing && size - start >= 2) {
        const unsigned char first = p[start];
        uint64_t length = p[start + 1] & 0x7f;
        size_t head = 2;
        if (length == 126) {
            head = 4;
        } else if (length == 127) {
            head = 10;
        }
        if (size - start < head + 4) {
            break;
        }
        if (head > 2) {
            length = 0;
            for (size_t i = 2; i < head; ++i) {
                length = length << 8 | p[start + i];
            }
        }
        if (size - start - head - 4 < length) {
            break;
        }
        const unsigned char* key = p + start + head;
        const unsigned char* payload = key + 4;
        const unsigned char opcode = first & 0x0f;
        // A ping is answered with a pong; anything else goes back as it came.
        out.echoes.push_back(static_cast<char>(opcode == 0x9 ? (first & 0xf0) | 0xa : first));
        if (length < 126) {
            out.echoes.push_back(static_cast<char>(length));
        } else if (length < 65536) {
            out.echoes.push_back(static_cast<char>(126));
            out.echoes.push_back(static_cast<char>(length >> 8));
            out.echoes.push_back(static_cast<char>(length & 0xff));
        } else {
            out.echoes.push_back(static_cast<char>(127));
            for (int shift = 56; shift >= 0; shift -= 8) {
                out.echoes.push_back(static_cast<char>((length >> shift) & 0xff));
            }
        }
        const size_t at = out.echoes.size();
        out.echoes.resize(at + length);
        for (size_t i = 0; i < length; ++i) {
            out.echoes[at + i] = static_cast<char>(payload[i] ^ key[i & 3]);
        }
        if (opcode == 0x8) {
            out.closing = true;
        }
        start += head + 4 + length;
    }
    return out.closing ? size : start;
}

// Queues the answer of every complete request in data[0, size), or the echo of every complete
// frame once upgraded, and returns how many bytes they took. Once a request did not ask for
// Keep-Alive nothing after it is answered.
inline size_t scan(const char* data, size_t size, Output& out) {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    static constexpr std::string_view kKeep = "\r\nConnection: Keep-Alive\r\n";
    static constexpr std::string_view kUpgrade = "\r\nUpgrade: websocket\r\n";
    if (out.upgraded) {
        return scan_frames(data, size, out);
    }
    const std::string_view all(data, size);
    size_t start = 0;
    while (!out.closing && !out.finished) {
        const size_t end = all.find(kEnd, start);
        if (end == std::string_view::npos) {
            break;
        }
        const std::string_view head = all.substr(start, end + 2 - start);
        start = end + kEnd.size();
        const size_t from = head.find(' ') + 1;
        const Answer* a = answer_for(head.substr(from, head.find(' ', from) - from));
        if (!upgrade.empty() && head.find(kUpgrade) != std::string_view::npos) {
            out.owe(upgrade);
            out.upgraded = true;
            return start + scan_frames(data + start, size - start, out);
        }
        if (a != nullptr && head.find(kKeep) != std::string_view::npos) {
            out.owe(a->keep);
        } else {
            out.closing = true;
            if (a != nullptr) {
                out.owe(a->close);
            }
        }
    }
    return (out.closing || out.finished) ? size : start;
}

// Scans what `in` holds after a pass and keeps the incomplete rest at its front. False when a
// full buffer holds no complete request or frame: that connection can never move again.
inline bool scan_input(Input& in, Output& out) {
    const size_t took = scan(in.buf, in.used, out);
    std::memmove(in.buf, in.buf + took, in.used - took);
    in.used -= took;
    return in.used < loops::kReadPass;
}

} // namespace ceiling
