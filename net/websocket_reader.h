#pragma once

#include "net/websocket_format.h"

#include <cstddef>
#include <functional>
#include <string>

namespace net {

/// Takes whole client frames out of received bytes and joins fragments into messages.
class WebSocketReader {
public:
    using FrameType = WebSocketFormat::WebSocketFrameType;
    using Deliver = std::function<void(FrameType type, const std::string& payload)>;

    struct Progress {
        size_t consumed;
        /// The next frame announced more bytes than `maxFrameSize`, or would take the joined
        /// message past `maxMessageSize`: it is not taken, and nothing after it can be.
        bool tooLarge;
    };

    /// `maxFrameSize` is the largest frame, header included, that can ever be taken whole;
    /// `maxMessageSize` the largest message that fragments may join into.
    WebSocketReader(size_t maxFrameSize, size_t maxMessageSize);

    /// Takes every whole frame at the front of `data`, delivering messages in order.
    Progress feed(const char* data, size_t length, const Deliver& deliver);

private:
    size_t mMaxFrameSize;
    size_t mMaxMessageSize;
    std::string mFrame;   ///< the unmasked payload of the frame being taken
    std::string mMessage; ///< fragments joined so far
    FrameType mMessageType = FrameType::ERROR_FRAME;
};

} // namespace net
