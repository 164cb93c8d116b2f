#pragma once

#include "net/memory/memory_account.h"
#include "net/websocket/websocket_format.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace net {

/// Takes client frames out of received bytes as they arrive, whatever pieces they come in and
/// whatever their size up to the message limit, and joins fragments into messages. Its storage
/// (a frame's payload so far, the fragments joined so far, what it keeps for the next message) is
/// charged to its connection's account before it grows.
class WebSocketReader {
public:
    using FrameType = WebSocketFormat::WebSocketFrameType;
    /// Takes a message, or answers false to have it kept and offered again by the next call.
    using Deliver = std::function<bool(FrameType type, const std::string& payload)>;

    struct Progress {
        size_t consumed;
        /// A frame declared more payload than a message may have, a fragment would take the
        /// joined message past that, or the account refused storage while the connection held
        /// more than its floor besides: nothing more can be taken, and what was held is given
        /// back.
        bool tooLarge;
        /// A message was not taken: it is kept, and nothing after it is read until it is.
        bool kept = false;
        /// The account refused storage while the connection held nothing else above its floor:
        /// the rest is taken once it has room.
        bool waits = false;
    };

    /// `maxMessageSize` bounds a frame's payload and a joined message alike; `account` must
    /// outlive the reader.
    WebSocketReader(size_t maxMessageSize, MemoryAccount& account);
    ~WebSocketReader();
    WebSocketReader(const WebSocketReader&) = delete;
    WebSocketReader& operator=(const WebSocketReader&) = delete;

    /// Offers a kept message again first, then takes every byte given, delivering each message
    /// once its last byte is in. Stops early when tooLarge, or at a message not taken.
    Progress feed(const char* data, size_t length, const Deliver& deliver);

    /// Room for the next bytes of a large frame's payload, to be read straight in rather than
    /// through the receive buffer: at most `most` bytes, none while what is left of the frame is
    /// no larger than that buffer, or the account has no room for. Valid until takeRoom.
    std::span<char> payloadRoom(size_t most);
    /// `got` bytes (up to the room's size, none when the read found nothing) were read into the
    /// room: they are taken as fed bytes are.
    Progress takeRoom(size_t got, const Deliver& deliver);

    /// The storage the reader holds, as charged to its account.
    size_t held() const { return mCharged; }

private:
    /// Where the length field ends; once the second byte is in.
    size_t lengthEnd() const;
    /// The header's length as far as its first bytes tell: 2 until the second byte is in.
    size_t headerLength() const;
    /// The payload length, once the length field is in.
    uint64_t declaredLength() const;
    /// False for a frame too large for a message, alone or joined to what came before.
    bool declaredLengthFits() const;
    /// Reads the complete header.
    void startFrame();
    void takePayload(const unsigned char* data, size_t length);
    /// Delivers what the finished frame completes; false when it was kept.
    bool finishFrame(const Deliver& deliver);
    /// Offers the kept message; false while it is kept still.
    bool offerKept(const Deliver& deliver);
    /// Lets `target` hold `needed` bytes without growing again soon, its storage charged first;
    /// false when the account refused it.
    bool makeRoom(std::string& target, size_t needed);
    /// Empties `storage`, and gives it back unless it is small enough to keep.
    void release(std::string& storage, bool keep);
    /// Where `feed` stops when the account refused: the rest waits, or the connection ends when
    /// it holds more than its floor besides.
    Progress outOfRoom(size_t consumed);
    /// Drops everything held and gives it back: the connection ends.
    Progress refuse(size_t consumed);

    size_t mMaxMessageSize;
    MemoryAccount& mAccount;
    size_t mCharged = 0;

    unsigned char mHeader[14] = {};
    size_t mHeaderHave = 0;
    bool mInPayload = false;
    bool mFin = false;
    bool mJoins = false; ///< a fragment: its payload goes to the message being joined
    FrameType mType = FrameType::ERROR_FRAME;
    bool mMasked = false;
    unsigned char mMask[4] = {};
    uint64_t mPayloadLeft = 0;
    size_t mRoomAt = 0;    ///< where the room given last begins in its storage
    size_t mMaskPhase = 0; ///< payload bytes of the frame unmasked so far, modulo 4

    /// A complete message not taken yet: in mFrame (delivered alone) or in mMessage (joined).
    bool mKept = false;
    bool mKeptJoined = false;

    std::string mFrame;   ///< the payload of a frame delivered alone
    std::string mMessage; ///< fragments joined so far
    FrameType mMessageType = FrameType::ERROR_FRAME;
};

} // namespace net
