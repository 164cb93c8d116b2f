/*
 * Parses WebSocket frames straight from the caller's buffer and hands on the messages they
 * complete. An incomplete frame is not stored: feed stops in front of it, and the caller must pass
 * its bytes again, from `consumed` on, with more behind them. What carries over between calls is
 * the joined fragments and the type their first frame gave. Both size limits are checked from the
 * header, before the payload has to be there.
 */
#include "net/websocket_reader.h"

#include "net/limits.h"

#include <cstdint>

namespace net {

WebSocketReader::WebSocketReader(size_t maxFrameSize, size_t maxMessageSize)
    : mMaxFrameSize(maxFrameSize), mMaxMessageSize(maxMessageSize) {}

WebSocketReader::Progress WebSocketReader::feed(const char* data, size_t length,
                                                const Deliver& deliver) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    size_t used = 0;
    while (length - used >= 2) {
        const unsigned char* frame = bytes + used;
        const size_t available = length - used;
        const bool fin = (frame[0] & 0x80) != 0;
        const auto type = static_cast<FrameType>(frame[0] & 0x0F);
        const bool masked = (frame[1] & 0x80) != 0;

        uint64_t payloadLen = frame[1] & 0x7F;
        size_t headerLen = 2;
        if (payloadLen == 126 || payloadLen == 127) {
            const size_t extended = payloadLen == 126 ? 2 : 8;
            if (available < headerLen + extended) {
                // `used` still points at the frame's start, so its header is parsed afresh next
                // time.
                break;
            }
            payloadLen = 0;
            for (size_t i = 0; i < extended; ++i) {
                payloadLen = (payloadLen << 8) | frame[headerLen + i];
            }
            headerLen += extended;
        }
        const size_t maskLen = masked ? 4 : 0;
        // Compared before adding, so a 64-bit length cannot overflow the sum.
        if (headerLen + maskLen > mMaxFrameSize ||
            payloadLen > mMaxFrameSize - headerLen - maskLen) {
            return {used, true};
        }
        const bool joins = !fin || type == FrameType::CONTINUATION_FRAME;
        // This check precedes every append, so mMessage stays within the limit and the subtraction
        // cannot wrap. With a limit of 100 and 60 bytes joined, a fragment of 41 is refused.
        if (joins && payloadLen > mMaxMessageSize - mMessage.size()) {
            return {used, true};
        }
        const size_t frameLen = headerLen + maskLen + static_cast<size_t>(payloadLen);
        if (available < frameLen) {
            break;
        }

        const unsigned char* mask = frame + headerLen;
        const unsigned char* payload = mask + maskLen;
        mFrame.resize(static_cast<size_t>(payloadLen));
        for (size_t i = 0; i < mFrame.size(); ++i) {
            mFrame[i] = static_cast<char>(masked ? payload[i] ^ mask[i & 3] : payload[i]);
        }
        used += frameLen;

        // An unfragmented frame leaves mMessage alone, so a ping can arrive between two fragments.
        if (!joins) {
            deliver(type, mFrame);
        } else if (!fin) {
            mMessage.append(mFrame);
            if (type != FrameType::CONTINUATION_FRAME) {
                mMessageType = type;
            }
        } else {
            mMessage.append(mFrame);
            // The callback sees storage that is cleared next, so it must copy what it keeps.
            deliver(mMessageType, mMessage);
            mMessage.clear();
            if (mMessage.capacity() > kRetainedMessageBytes) {
                // A connection that sent one large message may stay open for ever.
                std::string().swap(mMessage);
            }
        }
    }
    return {used, false};
}

} // namespace net
