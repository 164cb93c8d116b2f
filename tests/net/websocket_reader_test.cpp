#include "net/websocket_reader.h"

#include "support/ws_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using net::WebSocketReader;
using FrameType = WebSocketReader::FrameType;
using Message = std::pair<FrameType, std::string>;

// The server's receive buffer: the largest frame it can ever hold whole.
constexpr size_t kMaxFrame = 1024;
// Small, so a few fragments reach it.
constexpr size_t kMaxMessage = 3000;
constexpr unsigned char kMask[4] = {0x37, 0xFA, 0x21, 0x3D};

// A client frame as written by hand, so the reader is not checked against the builder.
std::string frame(unsigned char first, const std::string& payload, bool masked = true) {
    std::string out = test::frameHeader(first, payload.size(), masked);
    if (!masked) {
        return out + payload;
    }
    out.append(reinterpret_cast<const char*>(kMask), 4);
    for (size_t i = 0; i < payload.size(); ++i) {
        out += static_cast<char>(payload[i] ^ kMask[i % 4]);
    }
    return out;
}

struct Feeder {
    WebSocketReader reader{kMaxFrame, kMaxMessage};
    std::vector<Message> messages;

    WebSocketReader::Progress feed(const std::string& bytes) {
        return reader.feed(bytes.data(), bytes.size(),
                           [this](FrameType type, const std::string& payload) {
                               messages.emplace_back(type, payload);
                           });
    }
};

TEST(WebSocketReaderTest, SingleFramesAreDeliveredWithTheirType) {
    struct Case {
        const char* name;
        std::string bytes;
        Message message;
    };
    const Case cases[] = {
        {"masked hello", frame(0x81, "hello"), {FrameType::TEXT_FRAME, "hello"}},
        {"unmasked hello", frame(0x81, "hello", false), {FrameType::TEXT_FRAME, "hello"}},
        {"empty masked", frame(0x81, ""), {FrameType::TEXT_FRAME, ""}},
        {"empty unmasked", frame(0x81, "", false), {FrameType::TEXT_FRAME, ""}},
        {"reserved bits set", frame(0xF1, "rsv"), {FrameType::TEXT_FRAME, "rsv"}},
        {"binary",
         frame(0x82, std::string("\0\xFF\n", 3)),
         {FrameType::BINARY_FRAME, std::string("\0\xFF\n", 3)}},
        {"close 1000", frame(0x88, "\x03\xE8"), {FrameType::CLOSE_FRAME, "\x03\xE8"}},
        {"ping", frame(0x89, "p"), {FrameType::PING_FRAME, "p"}},
        {"pong", frame(0x8A, "q"), {FrameType::PONG_FRAME, "q"}},
        {"16-bit length",
         frame(0x81, std::string(300, 'L')),
         {FrameType::TEXT_FRAME, std::string(300, 'L')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder feeder;
        const auto progress = feeder.feed(c.bytes);
        EXPECT_FALSE(progress.tooLarge);
        EXPECT_EQ(progress.consumed, c.bytes.size());
        ASSERT_EQ(feeder.messages.size(), 1u);
        EXPECT_EQ(feeder.messages[0], c.message);
    }
}

TEST(WebSocketReaderTest, SplitFrameIsTakenOnlyWhenWhole) {
    for (const std::string& bytes :
         {frame(0x81, "hello"), frame(0x81, std::string(200, 'z')), frame(0x81, "hi", false)}) {
        for (size_t split = 0; split < bytes.size(); ++split) {
            SCOPED_TRACE(split);
            Feeder feeder;
            const auto partial = feeder.feed(bytes.substr(0, split));
            EXPECT_EQ(partial.consumed, 0u);
            EXPECT_FALSE(partial.tooLarge);
            EXPECT_TRUE(feeder.messages.empty());
            // The session keeps unconsumed bytes and offers them again with the new ones.
            const auto whole = feeder.feed(bytes);
            EXPECT_EQ(whole.consumed, bytes.size());
            EXPECT_EQ(feeder.messages.size(), 1u);
        }
    }
}

TEST(WebSocketReaderTest, FramesInOneBufferAreDeliveredInOrder) {
    const std::string second = frame(0x82, "two", false);
    const std::string bytes = frame(0x81, "one") + second + second.substr(0, 3);
    Feeder feeder;
    const auto progress = feeder.feed(bytes);
    EXPECT_EQ(progress.consumed, bytes.size() - 3);
    EXPECT_EQ(feeder.messages, (std::vector<Message>{{FrameType::TEXT_FRAME, "one"},
                                                     {FrameType::BINARY_FRAME, "two"}}));
}

TEST(WebSocketReaderTest, FragmentsAreJoinedWithTypeOfFirst) {
    Feeder feeder;
    feeder.feed(frame(0x01, "He"));
    feeder.feed(frame(0x00, "ll"));
    EXPECT_TRUE(feeder.messages.empty());
    feeder.feed(frame(0x80, "o"));
    EXPECT_EQ(feeder.messages, (std::vector<Message>{{FrameType::TEXT_FRAME, "Hello"}}));
}

TEST(WebSocketReaderTest, ControlFrameBetweenFragmentsComesFirstAndAlone) {
    Feeder feeder;
    const std::string bytes = frame(0x01, "ab") + frame(0x89, "ping") + frame(0x80, "cd");
    EXPECT_EQ(feeder.feed(bytes).consumed, bytes.size());
    EXPECT_EQ(feeder.messages, (std::vector<Message>{{FrameType::PING_FRAME, "ping"},
                                                     {FrameType::TEXT_FRAME, "abcd"}}));
}

TEST(WebSocketReaderTest, JoinedMessageBufferStartsEmptyAgain) {
    Feeder feeder;
    feeder.feed(frame(0x01, "first") + frame(0x80, "!"));
    feeder.feed(frame(0x02, "sec") + frame(0x00, "o") + frame(0x80, "nd"));
    EXPECT_EQ(feeder.messages, (std::vector<Message>{{FrameType::TEXT_FRAME, "first!"},
                                                     {FrameType::BINARY_FRAME, "second"}}));
}

TEST(WebSocketReaderTest, LargestFrameThatFitsIsTaken) {
    struct Case {
        bool masked;
        size_t payload;
    };
    // 2 header bytes, 2 length bytes and, masked, 4 key bytes.
    for (const Case& c : {Case{true, 1016}, Case{false, 1020}}) {
        SCOPED_TRACE(c.payload);
        const std::string bytes = frame(0x82, std::string(c.payload, 'm'), c.masked);
        ASSERT_EQ(bytes.size(), kMaxFrame);
        Feeder feeder;
        const auto progress = feeder.feed(bytes);
        EXPECT_FALSE(progress.tooLarge);
        EXPECT_EQ(progress.consumed, kMaxFrame);
        ASSERT_EQ(feeder.messages.size(), 1u);
        EXPECT_EQ(feeder.messages[0].second, std::string(c.payload, 'm'));
    }
}

TEST(WebSocketReaderTest, OversizedFrameIsRefusedFromItsHeader) {
    struct Case {
        const char* name;
        std::string header;
    };
    const Case cases[] = {
        {"masked 1017", frame(0x82, std::string(1017, 'x')).substr(0, 4)},
        {"unmasked 1021", frame(0x82, std::string(1021, 'x'), false).substr(0, 4)},
        {"2^63", std::string("\x82\xFF\x80\x00\x00\x00\x00\x00\x00\x00", 10)},
        {"2^64-1 masked", std::string("\x82\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10)},
        {"2^64-1 unmasked", std::string("\x82\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10)},
        {"2^64-8 masked", std::string("\x82\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xF8", 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder feeder;
        const auto progress = feeder.feed(c.header);
        EXPECT_TRUE(progress.tooLarge);
        EXPECT_EQ(progress.consumed, 0u);
        EXPECT_TRUE(feeder.messages.empty());
    }
}

TEST(WebSocketReaderTest, OversizedFrameAfterGoodOneKeepsTheGoodOne) {
    const std::string good = frame(0x81, "ok");
    Feeder feeder;
    const auto progress = feeder.feed(good + frame(0x82, std::string(2000, 'x')));
    EXPECT_TRUE(progress.tooLarge);
    EXPECT_EQ(progress.consumed, good.size());
    EXPECT_EQ(feeder.messages, (std::vector<Message>{{FrameType::TEXT_FRAME, "ok"}}));
}

} // namespace

TEST(WebSocketReaderTest, FragmentThatWouldPassTheMessageLimitIsRefused) {
    const std::string piece(1000, 'f');
    struct Case {
        const char* name;
        std::string last;
        bool refused;
    };
    const Case cases[] = {
        {"final fragment reaches the limit", frame(0x80, piece), false},
        {"final fragment passes it by one", frame(0x80, piece + "x"), true},
        {"another non-final fragment passes it", frame(0x00, piece + "x"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder feeder;
        const std::string first = frame(0x01, piece) + frame(0x00, piece);
        const auto progress = feeder.feed(first + c.last);
        EXPECT_EQ(progress.tooLarge, c.refused);
        EXPECT_EQ(progress.consumed, c.refused ? first.size() : first.size() + c.last.size());
        EXPECT_EQ(feeder.messages.size(), c.refused ? 0u : 1u);
    }
    // A control frame between fragments is delivered alone and counts for nothing.
    Feeder feeder;
    const auto progress = feeder.feed(frame(0x01, piece) + frame(0x89, "p") + frame(0x00, piece) +
                                      frame(0x80, piece));
    EXPECT_FALSE(progress.tooLarge);
    EXPECT_EQ(feeder.messages,
              (std::vector<Message>{{FrameType::PING_FRAME, "p"},
                                    {FrameType::TEXT_FRAME, piece + piece + piece}}));
}
