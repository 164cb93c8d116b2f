/*
 * Checks the frame builder from two sides: against header bytes written out by hand, and by
 * feeding masked frames to WebSocketReader and comparing what comes out. The handshake answer is
 * compared with a fixed sample. Unmasked frames can be compared byte for byte; masked ones are
 * judged by their size, the mask bit and the payload the reader recovers.
 */
#include "net/websocket/websocket_format.h"

#include "net/limits.h"
#include "net/websocket/websocket_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using net::WebSocketFormat;
using FrameType = WebSocketFormat::WebSocketFrameType;

// Steps by 7 modulo 256, so the values 3, 10, 17 and so on repeat only after 256 bytes and a
// dropped or shifted byte shows in a comparison.
std::string payloadOf(size_t size) {
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        payload[i] = static_cast<char>(i * 7 + 3);
    }
    return payload;
}

TEST(WebSocketFormatTest, HandshakeAcceptOfRfcSampleKey) {
    EXPECT_EQ(WebSocketFormat::wsHandshakeAccept("dGhlIHNhbXBsZSBub25jZQ=="),
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFormatTest, EchoFrameUsesShortestLengthForm) {
    struct Case {
        size_t payloadSize;
        std::string header;
    };
    // Sizes on both sides of each change of form: 125 still fits the second byte, 126 puts 0x7E
    // there and the length in two bytes, high byte first, and 65536 puts 0x7F there and uses
    // eight. The explicit counts keep the zero bytes, at which a plain literal would end.
    const Case cases[] = {
        {0, std::string("\x81\x00", 2)},
        {2, std::string("\x81\x02", 2)},
        {125, std::string("\x81\x7D", 2)},
        {126, std::string("\x81\x7E\x00\x7E", 4)},
        {65535, std::string("\x81\x7E\xFF\xFF", 4)},
        {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payloadSize);
        const std::string payload = payloadOf(c.payloadSize);
        // Not empty, so a builder that appended to the output instead of replacing it would fail
        // the comparison.
        std::string frame = "left over from before";
        ASSERT_TRUE(WebSocketFormat::wsFrameBuild(payload.data(), payload.size(), frame,
                                                  FrameType::TEXT_FRAME, true, false));
        EXPECT_EQ(frame, c.header + payload);
    }
}

TEST(WebSocketFormatTest, FirstByteCarriesFinAndType) {
    struct Case {
        FrameType type;
        bool fin;
        unsigned char first;
    };
    const Case cases[] = {
        {FrameType::TEXT_FRAME, false, 0x01},  {FrameType::CONTINUATION_FRAME, true, 0x80},
        {FrameType::BINARY_FRAME, true, 0x82}, {FrameType::CLOSE_FRAME, true, 0x88},
        {FrameType::PONG_FRAME, true, 0x8A},
    };
    for (const Case& c : cases) {
        std::string frame;
        WebSocketFormat::wsFrameBuild("x", 1, frame, c.type, c.fin, false);
        ASSERT_EQ(frame.size(), 3u);
        EXPECT_EQ(static_cast<unsigned char>(frame[0]), c.first);
    }
}

TEST(WebSocketFormatTest, MaskedFrameRoundTripsThroughReader) {
    for (const size_t size : {size_t{0}, size_t{5}, size_t{125}, size_t{126}, size_t{1000},
                              size_t{65535}, size_t{65536}}) {
        SCOPED_TRACE(size);
        const std::string payload = payloadOf(size);
        std::string frame;
        ASSERT_TRUE(WebSocketFormat::wsFrameBuild(payload.data(), payload.size(), frame,
                                                  FrameType::BINARY_FRAME, true, true));
        // Header without the masking key, whose 4 bytes are added below: a payload of 126 gives 4
        // + 4 + 126 = 134.
        const size_t header = size <= 125 ? 2 : size <= 65535 ? 4 : 10;
        ASSERT_EQ(frame.size(), header + 4 + size);
        EXPECT_NE(static_cast<unsigned char>(frame[1]) & 0x80, 0);

        net::MemoryBudget budget(SIZE_MAX / 2);
        net::MemoryAccount account(budget, net::kMemoryFloor);
        // The whole frame's size as limit exceeds its payload by at least 6 bytes, so the limit
        // cannot refuse it.
        net::WebSocketReader reader(frame.size(), account);
        std::vector<std::pair<FrameType, std::string>> messages;
        const auto progress =
            reader.feed(frame.data(), frame.size(), [&](FrameType type, const std::string& data) {
                messages.emplace_back(type, data);
                // True takes the message; on false the reader would keep it and offer it again.
                return true;
            });
        EXPECT_FALSE(progress.tooLarge);
        EXPECT_EQ(progress.consumed, frame.size());
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].first, FrameType::BINARY_FRAME);
        EXPECT_EQ(messages[0].second, payload);
    }
}

} // namespace
