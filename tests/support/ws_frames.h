#pragma once

// The frame header of RFC 6455 written out by hand, so that tests check the server's framing
// against something other than its own code.

#include <cstdint>
#include <string>

namespace test {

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

} // namespace test
