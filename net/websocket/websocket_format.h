#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace net {

/// RFC 6455 framing helpers: frame types, the handshake's accept value and frame building.
class WebSocketFormat {
public:
    enum class WebSocketFrameType : uint8_t {
        CONTINUATION_FRAME = 0x00,
        TEXT_FRAME = 0x01,
        BINARY_FRAME = 0x02,
        CLOSE_FRAME = 0x08,
        PING_FRAME = 0x09,
        PONG_FRAME = 0x0A,
        ERROR_FRAME = 0xFF,
    };

    /// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
    static std::string wsHandshakeAccept(const std::string& key);

    /// Replaces `frame` with one frame carrying `payload`, in the shortest length form. With
    /// `masking` a masking key is added and the payload masked, as a client sends it.
    static bool wsFrameBuild(const char* payload, size_t payloadLen, std::string& frame,
                             WebSocketFrameType frameType, bool isFin, bool masking);
};

} // namespace net
