#include "net/websocket/websocket_reader.h"

#include "net/limits.h"

#include <algorithm>
#include <cstring>

namespace net {

namespace {

/// Unmasks `length` bytes from `from` into `to` (the same place or another), with `mask` from
/// byte `phase` of it on. Eight bytes at a time: a large frame is unmasked at memory speed.
void unmask(char* to, const unsigned char* from, size_t length, const unsigned char* mask,
            size_t phase) {
    unsigned char rotated[8];
    for (size_t i = 0; i < 8; ++i) {
        rotated[i] = mask[(phase + i) & 3];
    }
    uint64_t word = 0;
    std::memcpy(&word, rotated, 8);
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t chunk = 0;
        std::memcpy(&chunk, from + i, 8);
        chunk ^= word;
        std::memcpy(to + i, &chunk, 8);
    }
    for (; i < length; ++i) {
        to[i] = static_cast<char>(from[i] ^ rotated[i & 7]);
    }
}

} // namespace

WebSocketReader::WebSocketReader(size_t maxMessageSize, MemoryAccount& account)
    : mMaxMessageSize(maxMessageSize), mAccount(account) {}

WebSocketReader::~WebSocketReader() { mAccount.shrink(mCharged); }

bool WebSocketReader::makeRoom(std::string& target, size_t needed) {
    const size_t before = MemoryAccount::storageOf(target);
    if (needed <= target.capacity()) {
        return true;
    }
    // Doubling, as a string grows, but never past the frame's end, or a joined message's limit:
    // grown by each fragment instead, a message of small fragments would be copied whole for each.
    const size_t end = mJoins ? mMaxMessageSize : target.size() + static_cast<size_t>(mPayloadLeft);
    size_t wanted = std::max(needed, std::min(2 * target.capacity(), end));
    if (!mAccount.tryGrow(wanted - target.capacity())) {
        if (wanted == needed || !mAccount.tryGrow(needed - target.capacity())) {
            return false;
        }
        wanted = needed;
    }
    const size_t charged = wanted - target.capacity();
    // Into storage of its own: a string's reserve would double past what was charged.
    std::string grownStorage;
    grownStorage.reserve(wanted);
    grownStorage.append(target);
    target.swap(grownStorage);
    const size_t grown = MemoryAccount::storageOf(target) - before;
    if (grown > charged) {
        mAccount.grow(grown - charged);
    } else {
        mAccount.shrink(charged - grown);
    }
    mCharged += grown;
    return true;
}

void WebSocketReader::release(std::string& storage, bool keep) {
    storage.clear();
    if (!keep || storage.capacity() > kRetainedMessageBytes) {
        // A connection that sent one large message may stay open for ever.
        const size_t freed = MemoryAccount::storageOf(storage);
        std::string().swap(storage);
        mAccount.shrink(freed);
        mCharged -= freed;
    }
}

size_t WebSocketReader::lengthEnd() const {
    const unsigned char length = mHeader[1] & 0x7F;
    return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0);
}

size_t WebSocketReader::headerLength() const {
    if (mHeaderHave < 2) {
        return 2;
    }
    return lengthEnd() + ((mHeader[1] & 0x80) != 0 ? 4 : 0);
}

uint64_t WebSocketReader::declaredLength() const {
    uint64_t length = mHeader[1] & 0x7F;
    if (length >= 126) {
        length = 0;
        for (size_t at = 2; at < lengthEnd(); ++at) {
            length = (length << 8) | mHeader[at];
        }
    }
    return length;
}

bool WebSocketReader::declaredLengthFits() const {
    const bool fin = (mHeader[0] & 0x80) != 0;
    const bool joins = !fin || (mHeader[0] & 0x0F) == 0;
    const uint64_t length = declaredLength();
    return length <= mMaxMessageSize && (!joins || length <= mMaxMessageSize - mMessage.size());
}

void WebSocketReader::startFrame() {
    mFin = (mHeader[0] & 0x80) != 0;
    mType = static_cast<FrameType>(mHeader[0] & 0x0F);
    mMasked = (mHeader[1] & 0x80) != 0;
    if (mMasked) {
        std::memcpy(mMask, mHeader + lengthEnd(), 4);
    }
    mJoins = !mFin || mType == FrameType::CONTINUATION_FRAME;
    mPayloadLeft = declaredLength();
    mMaskPhase = 0;
    mInPayload = true;
    if (!mJoins) {
        mFrame.clear();
    }
}

void WebSocketReader::takePayload(const unsigned char* data, size_t length) {
    std::string& target = mJoins ? mMessage : mFrame;
    if (mMasked) {
        const size_t start = target.size();
        target.resize(start + length);
        unmask(target.data() + start, data, length, mMask, mMaskPhase);
        mMaskPhase = (mMaskPhase + length) & 3;
    } else {
        target.append(reinterpret_cast<const char*>(data), length);
    }
    mPayloadLeft -= length;
}

bool WebSocketReader::finishFrame(const Deliver& deliver) {
    mInPayload = false;
    mHeaderHave = 0;
    if (mJoins && !mFin) {
        if (mType != FrameType::CONTINUATION_FRAME) {
            mMessageType = mType;
        }
        return true;
    }
    mKept = true;
    mKeptJoined = mJoins;
    return offerKept(deliver);
}

bool WebSocketReader::offerKept(const Deliver& deliver) {
    std::string& storage = mKeptJoined ? mMessage : mFrame;
    if (!deliver(mKeptJoined ? mMessageType : mType, storage)) {
        return false;
    }
    mKept = false;
    release(storage, true);
    return true;
}

WebSocketReader::Progress WebSocketReader::feed(const char* data, size_t length,
                                                const Deliver& deliver) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    size_t used = 0;
    if (mKept && !offerKept(deliver)) {
        return {0, false, true};
    }
    while (used < length) {
        if (!mInPayload) {
            // The header may come in pieces too: at most 14 bytes are kept for it.
            while (used < length && mHeaderHave < headerLength()) {
                mHeader[mHeaderHave++] = bytes[used++];
            }
            // Refused as soon as its length is known: the payload is never waited for.
            if (mHeaderHave >= 2 && mHeaderHave >= lengthEnd() && !declaredLengthFits()) {
                return refuse(used);
            }
            if (mHeaderHave < headerLength()) {
                break;
            }
            startFrame();
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(mPayloadLeft, length - used));
        std::string& target = mJoins ? mMessage : mFrame;
        if (!makeRoom(target, target.size() + take)) {
            return outOfRoom(used);
        }
        takePayload(bytes + used, take);
        used += take;
        if (mPayloadLeft == 0 && !finishFrame(deliver)) {
            break;
        }
    }
    return {used, false, mKept};
}

std::span<char> WebSocketReader::payloadRoom(size_t most) {
    if (!mInPayload || mKept || mPayloadLeft <= kRecvBufferSize) {
        return {};
    }
    std::string& target = mJoins ? mMessage : mFrame;
    const auto room = static_cast<size_t>(std::min<uint64_t>(mPayloadLeft, most));
    if (!makeRoom(target, target.size() + room)) {
        // The next read goes through the receive buffer, and feed() says what comes of it.
        return {};
    }
    mRoomAt = target.size();
    target.resize(mRoomAt + room);
    return {target.data() + mRoomAt, room};
}

WebSocketReader::Progress WebSocketReader::takeRoom(size_t got, const Deliver& deliver) {
    std::string& target = mJoins ? mMessage : mFrame;
    target.resize(mRoomAt + got);
    if (mMasked) {
        char* at = target.data() + mRoomAt;
        unmask(at, reinterpret_cast<const unsigned char*>(at), got, mMask, mMaskPhase);
        mMaskPhase = (mMaskPhase + got) & 3;
    }
    mPayloadLeft -= got;
    if (mPayloadLeft == 0) {
        finishFrame(deliver);
    }
    return {got, false, mKept};
}

WebSocketReader::Progress WebSocketReader::outOfRoom(size_t consumed) {
    // A client that holds nothing else above its floor (its output has left) is never refused
    // for what others hold: it waits, its bytes in the socket.
    if (mAccount.held() - mCharged <= mAccount.floor()) {
        return {consumed, false, mKept, true};
    }
    return refuse(consumed);
}

WebSocketReader::Progress WebSocketReader::refuse(size_t consumed) {
    mKept = false;
    release(mFrame, false);
    release(mMessage, false);
    mInPayload = false;
    mHeaderHave = 0;
    return {consumed, true};
}

} // namespace net
