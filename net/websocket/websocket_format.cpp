/*
 * Produces what a WebSocket endpoint sends under RFC 6455: the accept value that answers an
 * opening handshake, and single frames. Neither function keeps state between calls, apart from a
 * random generator per thread that supplies masking keys. A frame's header is put together in a
 * small stack buffer, then joined with the payload in the caller's string.
 */
#include "net/websocket/websocket_format.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <random>

namespace net {

std::string WebSocketFormat::wsHandshakeAccept(const std::string& key) {
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string input = key;
    input.append(kGuid);

    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);

    // Base64 turns the 20 digest bytes into 4 * 7 = 28 characters. The extra byte takes the
    // terminating NUL that EVP_EncodeBlock writes but leaves out of its result.
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
}

bool WebSocketFormat::wsFrameBuild(const char* payload, size_t payloadLen, std::string& frame,
                                   WebSocketFrameType frameType, bool isFin, bool masking) {
    // The longest header has 2 fixed bytes, 8 of extended length and 4 of masking key.
    unsigned char header[14];
    size_t headerLen = 0;
    header[headerLen++] = static_cast<unsigned char>((isFin ? 0x80 : 0x00) |
                                                     (static_cast<uint8_t>(frameType) & 0x0F));
    const unsigned char maskBit = masking ? 0x80 : 0x00;
    if (payloadLen <= 125) {
        header[headerLen++] = static_cast<unsigned char>(maskBit | payloadLen);
    } else if (payloadLen <= 0xFFFF) {
        // The length goes out high byte first: 300 becomes 126, 0x01, 0x2C.
        header[headerLen++] = maskBit | 126;
        header[headerLen++] = static_cast<unsigned char>(payloadLen >> 8);
        header[headerLen++] = static_cast<unsigned char>(payloadLen);
    } else {
        header[headerLen++] = maskBit | 127;
        for (int shift = 56; shift >= 0; shift -= 8) {
            header[headerLen++] =
                static_cast<unsigned char>(static_cast<uint64_t>(payloadLen) >> shift);
        }
    }

    unsigned char mask[4] = {};
    if (masking) {
        thread_local std::minstd_rand generator{std::random_device{}()};
        const uint32_t key = static_cast<uint32_t>(generator());
        for (int i = 0; i < 4; ++i) {
            mask[i] = static_cast<unsigned char>(key >> (8 * i));
            header[headerLen++] = mask[i];
        }
    }

    // Cleared before the payload is read, so `payload` must not point into `frame`.
    frame.clear();
    frame.reserve(headerLen + payloadLen);
    frame.append(reinterpret_cast<const char*>(header), headerLen);
    if (!masking) {
        // Appended, not copied over a resized frame: an echo's payload is written once, not
        // zeroed first.
        if (payloadLen != 0) {
            frame.append(payload, payloadLen);
        }
        return true;
    }
    frame.resize(headerLen + payloadLen);
    char* out = frame.data() + headerLen;
    for (size_t i = 0; i < payloadLen; ++i) {
        out[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
    }
    return true;
}

} // namespace net
