#pragma once

// WebSocket frames of RFC 6455 written out by hand, byte by byte, so that tests check the
// server's framing and its reader against something other than its own code.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace test {

/// The key every client frame here is masked with: four different bytes, so a wrong unmasking
/// phase shows.
inline constexpr unsigned char kMask[4] = {0x37, 0xFA, 0x21, 0x3D};

/// The first byte, then the length in its shortest form, with the mask bit when `masked` (the
/// masking key is the caller's).
inline std::string frameHeader(unsigned char first, uint64_t length, bool masked) {
    std::string out(1, static_cast<char>(first));
    const unsigned char maskBit = masked ? 0x80 : 0x00;
    if (length <= 125) {
        out += static_cast<char>(maskBit | length);
    } else if (length <= 0xFFFF) {
        out += static_cast<char>(maskBit | 126);
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xFF);
    } else {
        out += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            out += static_cast<char>((length >> shift) & 0xFF);
        }
    }
    return out;
}

/// A frame as a client sends it: `first` (FIN and opcode), then the payload masked with kMask;
/// unmasked when told, as no client may send it.
inline std::string clientFrame(unsigned char first, std::string_view payload, bool masked = true) {
    std::string out = frameHeader(first, payload.size(), masked);
    if (!masked) {
        return out.append(payload);
    }
    out.append(reinterpret_cast<const char*>(kMask), sizeof kMask);
    for (size_t i = 0; i < payload.size(); ++i) {
        out += static_cast<char>(static_cast<unsigned char>(payload[i]) ^ kMask[i % 4]);
    }
    return out;
}

/// A whole text message from a client, in one frame.
inline std::string textFrame(std::string_view payload) { return clientFrame(0x81, payload); }

/// `payload` as a client's message of fragments of at most `fragment` bytes each.
inline std::string fragmented(unsigned char opcode, std::string_view payload, size_t fragment) {
    std::string out;
    do {
        const std::string_view part = payload.substr(0, fragment);
        payload.remove_prefix(part.size());
        out +=
            clientFrame(static_cast<unsigned char>((payload.empty() ? 0x80 : 0x00) | opcode), part);
        opcode = 0x0;
    } while (!payload.empty());
    return out;
}

/// A frame as the server sends it: unmasked.
inline std::string serverFrame(unsigned char first, std::string_view payload) {
    return frameHeader(first, payload.size(), false).append(payload);
}

/// The server's echo of `payload`: one text frame.
inline std::string textEcho(std::string_view payload) { return serverFrame(0x81, payload); }

} // namespace test
