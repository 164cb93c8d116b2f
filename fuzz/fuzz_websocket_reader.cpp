// WebSocketReader fed the way a connection feeds it after an upgrade: read passes into one
// 1024-byte buffer, whole frames taken, the rest kept. Each delivery is checked against a plain
// reference reading of the same bytes.

#include "net/websocket_reader.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace {

constexpr size_t kBufferSize = 1024;
// Small, so that fuzzed fragments reach it.
constexpr size_t kMessageLimit = 4096;
using FrameType = net::WebSocketFormat::WebSocketFrameType;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

struct Header {
    uint64_t frameLength; ///< header, mask and payload; may exceed any buffer
    size_t headerLength;
};

// The frame header at the front of `data`, or nothing while it is incomplete.
std::optional<Header> readHeader(const unsigned char* data, size_t length) {
    if (length < 2) {
        return std::nullopt;
    }
    size_t header = 2;
    uint64_t payload = data[1] & 0x7F;
    const size_t extended = payload == 126 ? 2 : payload == 127 ? 8 : 0;
    if (length < header + extended) {
        return std::nullopt;
    }
    if (extended != 0) {
        payload = 0;
        for (size_t i = 0; i < extended; ++i) {
            payload = (payload << 8) | data[header + i];
        }
        header += extended;
    }
    header += (data[1] & 0x80) ? 4 : 0;
    const uint64_t total = payload > UINT64_MAX - header ? UINT64_MAX : payload + header;
    return Header{total, header};
}

// The messages the frames in `data` make, in order, by the joining rule: a final non-continuation
// frame alone; fragments joined under the type of the first non-continuation one.
class Reference {
public:
    void frame(const unsigned char* data, const Header& header) {
        const bool fin = (data[0] & 0x80) != 0;
        const auto type = static_cast<FrameType>(data[0] & 0x0F);
        const bool masked = (data[1] & 0x80) != 0;
        const unsigned char* mask = data + header.headerLength - (masked ? 4 : 0);
        std::string payload;
        for (size_t i = header.headerLength; i < header.frameLength; ++i) {
            const size_t at = i - header.headerLength;
            payload.push_back(static_cast<char>(masked ? data[i] ^ mask[at % 4] : data[i]));
        }
        if (fin && type != FrameType::CONTINUATION_FRAME) {
            expected.emplace_back(type, payload);
        } else if (!fin) {
            joined += payload;
            if (type != FrameType::CONTINUATION_FRAME) {
                joinedType = type;
            }
        } else {
            expected.emplace_back(joinedType, joined + payload);
            joined.clear();
        }
    }

    /// True when the frame would join a message past the limit.
    bool overflows(const unsigned char* data, const Header& header) const {
        const bool fin = (data[0] & 0x80) != 0;
        const auto type = static_cast<FrameType>(data[0] & 0x0F);
        const uint64_t payload = header.frameLength - header.headerLength;
        return (!fin || type == FrameType::CONTINUATION_FRAME) &&
               payload > kMessageLimit - joined.size();
    }

    std::deque<std::pair<FrameType, std::string>> expected;

private:
    std::string joined;
    FrameType joinedType = FrameType::ERROR_FRAME;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    net::WebSocketReader reader(kBufferSize, kMessageLimit);
    Reference reference;
    unsigned char buffer[kBufferSize];
    size_t buffered = 0;

    while (input.remaining_bytes() > 0) {
        const size_t want = input.ConsumeIntegralInRange<size_t>(1, kBufferSize - buffered);
        const std::string bytes = input.ConsumeBytesAsString(want);
        if (bytes.empty()) {
            break;
        }
        std::memcpy(buffer + buffered, bytes.data(), bytes.size());
        buffered += bytes.size();

        // What the reader should take: every whole frame at the front, up to one that can never
        // fit in the buffer or would join a message past its limit.
        size_t expectTaken = 0;
        bool expectTooLarge = false;
        while (auto header = readHeader(buffer + expectTaken, buffered - expectTaken)) {
            if (header->frameLength > kBufferSize) {
                expectTooLarge = true;
                break;
            }
            if (header->frameLength > buffered - expectTaken) {
                break;
            }
            if (reference.overflows(buffer + expectTaken, *header)) {
                expectTooLarge = true;
                break;
            }
            reference.frame(buffer + expectTaken, *header);
            expectTaken += header->frameLength;
        }

        const auto progress =
            reader.feed(reinterpret_cast<const char*>(buffer), buffered,
                        [&](FrameType type, const std::string& payload) {
                            check(!reference.expected.empty(), "no extra message");
                            check(reference.expected.front().first == type, "message type");
                            check(reference.expected.front().second == payload, "message payload");
                            reference.expected.pop_front();
                        });
        check(progress.consumed <= buffered, "consumed within what was given");
        check(progress.consumed == expectTaken, "every whole frame, and only those, taken");
        check(progress.tooLarge == expectTooLarge, "too large exactly when it cannot fit or join");
        check(reference.expected.empty(), "every message delivered");
        if (progress.tooLarge) {
            // The connection answers 1009 and stops reading.
            return 0;
        }
        std::memmove(buffer, buffer + progress.consumed, buffered - progress.consumed);
        buffered -= progress.consumed;
        check(buffered < kBufferSize, "a full buffer always holds a frame that can be taken");
    }
    return 0;
}
