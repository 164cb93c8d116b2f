// WebSocketReader fed the way a connection feeds it after an upgrade: read passes of at most
// 1024 bytes, cut anywhere. Each delivery, and each refusal, is checked against a plain reference
// reading of the whole stream received so far.

#include "net/websocket/websocket_reader.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace {

constexpr size_t kPassSize = 1024;
// Small, so that fuzzed frames and fragments reach them.
constexpr size_t kMessageLimit = 4096;
using FrameType = net::WebSocketFormat::WebSocketFrameType;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

/// The messages the stream makes, by the joining rule (a final frame that is no continuation
/// alone; fragments joined under the type of the first that is none), and whether it must be
/// refused: a header that declares too much.
class Reference {
public:
    /// Takes the bytes of one pass; false when the reader must refuse at this pass.
    bool pass(const std::string& bytes) {
        mStream.append(bytes);
        for (;;) {
            const auto frame = parse();
            if (!frame) {
                break;
            }
            if (frame->refused) {
                return false;
            }
            if (!frame->whole) {
                return true;
            }
            take(*frame);
        }
        return true;
    }

    std::deque<std::pair<FrameType, std::string>> expected;

private:
    struct Frame {
        bool refused = false;
        bool whole = false;
        size_t partial = 0; ///< payload bytes in so far, when not whole
        size_t header = 0;
        uint64_t payload = 0;
    };

    /// The frame at the front of what is left, or nothing while its header is incomplete.
    std::optional<Frame> parse() const {
        const auto* data = reinterpret_cast<const unsigned char*>(mStream.data()) + mAt;
        const size_t length = mStream.size() - mAt;
        if (length < 2) {
            return std::nullopt;
        }
        Frame frame;
        frame.header = 2;
        frame.payload = data[1] & 0x7F;
        const size_t extended = frame.payload == 126 ? 2 : frame.payload == 127 ? 8 : 0;
        if (length < 2 + extended) {
            return std::nullopt;
        }
        if (extended != 0) {
            frame.payload = 0;
            for (size_t i = 0; i < extended; ++i) {
                frame.payload = (frame.payload << 8) | data[2 + i];
            }
        }
        // Refused once the length is known, before the masking key.
        const bool fin = (data[0] & 0x80) != 0;
        const bool joins = !fin || (data[0] & 0x0F) == 0;
        const uint64_t room = joins ? kMessageLimit - mJoined.size() : kMessageLimit;
        if (frame.payload > room) {
            frame.refused = true;
            return frame;
        }
        const size_t mask = (data[1] & 0x80) ? 4 : 0;
        if (length < 2 + extended + mask) {
            return std::nullopt;
        }
        frame.header += extended + mask;
        const size_t have = length - frame.header;
        frame.whole = have >= frame.payload;
        frame.partial = frame.whole ? 0 : have;
        return frame;
    }

    void take(const Frame& frame) {
        const auto* data = reinterpret_cast<const unsigned char*>(mStream.data()) + mAt;
        const bool fin = (data[0] & 0x80) != 0;
        const auto type = static_cast<FrameType>(data[0] & 0x0F);
        const bool masked = (data[1] & 0x80) != 0;
        const unsigned char* key = data + frame.header - 4;
        std::string payload;
        for (size_t i = 0; i < frame.payload; ++i) {
            const unsigned char byte = data[frame.header + i];
            payload.push_back(static_cast<char>(masked ? byte ^ key[i % 4] : byte));
        }
        mAt += frame.header + frame.payload;
        if (fin && type != FrameType::CONTINUATION_FRAME) {
            expected.emplace_back(type, payload);
        } else if (!fin) {
            mJoined += payload;
            if (type != FrameType::CONTINUATION_FRAME) {
                mJoinedType = type;
            }
        } else {
            expected.emplace_back(mJoinedType, mJoined + payload);
            mJoined.clear();
        }
        if (mAt > 65536) {
            mStream.erase(0, mAt);
            mAt = 0;
        }
    }

    std::string mStream;
    size_t mAt = 0;
    std::string mJoined;
    FrameType mJoinedType = FrameType::ERROR_FRAME;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    net::MemoryBudget budget(SIZE_MAX / 2);
    net::MemoryAccount account(budget, 0);
    {
        net::WebSocketReader reader(kMessageLimit, account);
        Reference reference;
        while (input.remaining_bytes() > 0) {
            const std::string bytes =
                input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(1, kPassSize));
            if (bytes.empty()) {
                break;
            }
            const bool accepted = reference.pass(bytes);
            const auto progress =
                reader.feed(bytes.data(), bytes.size(), [&](FrameType type, const std::string& p) {
                    check(!reference.expected.empty(), "no extra message");
                    check(reference.expected.front().first == type, "message type");
                    check(reference.expected.front().second == p, "message payload");
                    reference.expected.pop_front();
                    return true;
                });
            check(reference.expected.empty(), "every message delivered");
            check(progress.tooLarge == !accepted, "refused exactly when too large");
            check(account.held() == reader.held(), "the account holds what the reader holds");
            if (progress.tooLarge) {
                // The connection answers 1009 and takes nothing more.
                check(reader.held() == 0, "a refusal gives back what was held");
                break;
            }
            check(progress.consumed == bytes.size(), "every byte taken");
        }
    }
    check(account.held() == 0 && budget.used() == 0, "a reader that goes gives back what it held");
    return 0;
}
