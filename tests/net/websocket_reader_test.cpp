#include "net/websocket/websocket_reader.h"

#include "net/limits.h"
#include "support/ws_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using net::WebSocketReader;
using FrameType = WebSocketReader::FrameType;
using Message = std::pair<FrameType, std::string>;
using test::clientFrame;

// Small, so that the limit is reached by a frame of the 8-byte length form and by a few fragments.
constexpr size_t kMaxMessage = 100000;

// Every byte value, so a wrong unmasking phase shows.
std::string pattern(size_t length) {
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return out;
}

/// A budget no reader of these tests reaches.
net::MemoryBudget& unbounded() {
    static net::MemoryBudget budget(SIZE_MAX / 2);
    return budget;
}

struct Feeder {
    explicit Feeder(net::MemoryBudget& budget = unbounded(), size_t floor = net::kMemoryFloor)
        : account(budget, floor), reader(kMaxMessage, account) {}

    WebSocketReader::Progress feed(const std::string& bytes) {
        return reader.feed(bytes.data(), bytes.size(),
                           [this](FrameType type, const std::string& payload) {
                               if (accepting) {
                                   messages.emplace_back(type, payload);
                               }
                               return accepting;
                           });
    }

    /// Feeds `bytes` in pieces of the sizes given, round and round; false once refused. With
    /// `rooms`, what the reader offers room for is read into that room instead, as a connection
    /// reads the rest of a large frame, in pieces of the same sizes.
    bool feedInPieces(const std::string& bytes, const std::vector<size_t>& sizes,
                      bool rooms = false) {
        size_t at = 0;
        for (size_t i = 0; at < bytes.size(); ++i) {
            const size_t want = sizes[i % sizes.size()];
            const std::span<char> room = rooms ? reader.payloadRoom(want) : std::span<char>();
            WebSocketReader::Progress progress{};
            size_t piece = 0;
            if (!room.empty()) {
                piece = std::min({room.size(), want, bytes.size() - at});
                std::copy_n(bytes.data() + at, piece, room.data());
                progress = reader.takeRoom(piece, [this](FrameType type, const std::string& p) {
                    messages.emplace_back(type, p);
                    return true;
                });
            } else {
                piece = std::min(want, bytes.size() - at);
                progress = feed(bytes.substr(at, piece));
            }
            if (progress.tooLarge) {
                return false;
            }
            EXPECT_EQ(progress.consumed, piece) << "every byte is taken";
            at += piece;
        }
        return true;
    }

    net::MemoryAccount account;
    WebSocketReader reader;
    std::vector<Message> messages;
    bool accepting = true;
};

TEST(WebSocketReaderTest, SingleFramesAreDeliveredWithTheirType) {
    struct Case {
        const char* name;
        std::string bytes;
        Message message;
    };
    const Case cases[] = {
        {"masked hello", clientFrame(0x81, "hello"), {FrameType::TEXT_FRAME, "hello"}},
        {"unmasked hello", clientFrame(0x81, "hello", false), {FrameType::TEXT_FRAME, "hello"}},
        {"empty masked", clientFrame(0x81, ""), {FrameType::TEXT_FRAME, ""}},
        {"empty unmasked", clientFrame(0x81, "", false), {FrameType::TEXT_FRAME, ""}},
        {"reserved bits set", clientFrame(0xF1, "rsv"), {FrameType::TEXT_FRAME, "rsv"}},
        {"binary",
         clientFrame(0x82, std::string("\0\xFF\n", 3)),
         {FrameType::BINARY_FRAME, std::string("\0\xFF\n", 3)}},
        {"close 1000", clientFrame(0x88, "\x03\xE8"), {FrameType::CLOSE_FRAME, "\x03\xE8"}},
        {"ping", clientFrame(0x89, "p"), {FrameType::PING_FRAME, "p"}},
        {"pong", clientFrame(0x8A, "q"), {FrameType::PONG_FRAME, "q"}},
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

// Frames of every length form and around every size that ever mattered, each fed in pieces that
// split the header, the masking key and the payload at awkward places.
TEST(WebSocketReaderTest, FramesOfAnySizeUpToTheLimitArriveWholeFromAnyPieces) {
    const std::vector<std::vector<size_t>> splits = {{1},    {3, 1, 5},     {1023},
                                                     {1024}, {7, 1024, 13}, {65536}};
    for (const size_t size : {size_t{125}, size_t{126}, size_t{1016}, size_t{1017}, size_t{65535},
                              size_t{65536}, kMaxMessage}) {
        for (const bool masked : {true, false}) {
            const std::string payload = pattern(size);
            const std::string bytes = clientFrame(0x81, payload, masked);
            for (const auto& sizes : splits) {
                if (sizes[0] == 1 && size > 2000) {
                    continue; // a byte at a time, only where it stays quick
                }
                for (const bool rooms : {false, true}) {
                    SCOPED_TRACE(::testing::Message()
                                 << size << (masked ? " masked" : " unmasked") << ", first piece "
                                 << sizes[0] << (rooms ? ", read into rooms" : ""));
                    Feeder feeder;
                    ASSERT_TRUE(feeder.feedInPieces(bytes, sizes, rooms));
                    ASSERT_EQ(feeder.messages.size(), 1u);
                    EXPECT_EQ(feeder.messages[0].first, FrameType::TEXT_FRAME);
                    EXPECT_TRUE(feeder.messages[0].second == payload) << "payload differs";
                    EXPECT_LE(feeder.reader.held(), net::kRetainedMessageBytes)
                        << "no more than what is kept for the next message";
                    EXPECT_EQ(feeder.account.held(), feeder.reader.held());
                }
            }
        }
    }
}

TEST(WebSocketReaderTest, FramesInOneBufferAreDeliveredInOrder) {
    const std::string bytes = clientFrame(0x81, "one") + clientFrame(0x82, "two", false) +
                              clientFrame(0x81, pattern(3000)) + clientFrame(0x89, "");
    Feeder feeder;
    EXPECT_EQ(feeder.feed(bytes).consumed, bytes.size());
    EXPECT_EQ(feeder.messages, (std::vector<Message>{{FrameType::TEXT_FRAME, "one"},
                                                     {FrameType::BINARY_FRAME, "two"},
                                                     {FrameType::TEXT_FRAME, pattern(3000)},
                                                     {FrameType::PING_FRAME, ""}}));
}

TEST(WebSocketReaderTest, FragmentsAreJoinedWithTypeOfFirstAndAControlFrameComesAlone) {
    Feeder feeder;
    const std::string bytes = clientFrame(0x01, "He") + clientFrame(0x00, pattern(2000)) +
                              clientFrame(0x89, "ping") + clientFrame(0x80, "o");
    ASSERT_TRUE(feeder.feedInPieces(bytes, {5, 1000, 3}));
    EXPECT_EQ(feeder.messages,
              (std::vector<Message>{{FrameType::PING_FRAME, "ping"},
                                    {FrameType::TEXT_FRAME, "He" + pattern(2000) + "o"}}));
    feeder.feed(clientFrame(0x02, "sec") + clientFrame(0x80, "ond"));
    EXPECT_EQ(feeder.messages.back(), (Message{FrameType::BINARY_FRAME, "second"}));
}

// Grown by each fragment, a message of 1000-byte fragments would be copied whole 16,000 times on
// its way to the 16 MiB limit: its storage doubles instead, and what it holds moves seldom.
TEST(WebSocketReaderTest, AJoinedMessageDoublesItsStorageRatherThanGrowingByEachFragment) {
    Feeder feeder;
    ASSERT_TRUE(feeder.feedInPieces(clientFrame(0x01, "x"), {64}));
    constexpr int kFragments = 900;
    size_t lastHeld = feeder.account.held();
    int changes = 0;
    for (int i = 0; i < kFragments; ++i) {
        ASSERT_TRUE(feeder.feedInPieces(clientFrame(0x00, pattern(100)), {64}));
        changes += feeder.account.held() != lastHeld;
        lastHeld = feeder.account.held();
    }
    EXPECT_LE(changes, 16) << "what the message holds changed with " << changes << " of "
                           << kFragments << " fragments";
    ASSERT_TRUE(feeder.feedInPieces(clientFrame(0x80, ""), {64}));
    ASSERT_EQ(feeder.messages.size(), 1U);
    EXPECT_EQ(feeder.messages[0].second.size(), 1 + kFragments * 100U);
}

// A message the callback does not take now is kept, counted as held, and offered again before
// anything behind it is read.
TEST(WebSocketReaderTest, AMessageNotTakenIsKeptAndOfferedAgainFirst) {
    for (const bool joined : {false, true}) {
        SCOPED_TRACE(joined ? "joined from fragments" : "one frame");
        Feeder feeder;
        const std::string one = "one" + std::string(8000, '1');
        const std::string first = joined ? clientFrame(0x01, "o") + clientFrame(0x80, one.substr(1))
                                         : clientFrame(0x81, one);
        const std::string second = clientFrame(0x82, "two");
        feeder.accepting = false;
        auto progress = feeder.feed(first + second);
        EXPECT_TRUE(progress.kept);
        EXPECT_EQ(progress.consumed, first.size()) << "what follows stays unread";
        EXPECT_GE(feeder.reader.held(), one.size());
        EXPECT_EQ(feeder.account.held(), feeder.reader.held());
        progress = feeder.feed(second);
        EXPECT_TRUE(progress.kept);
        EXPECT_EQ(progress.consumed, 0u);

        feeder.accepting = true;
        progress = feeder.feed(second);
        EXPECT_FALSE(progress.kept);
        EXPECT_EQ(progress.consumed, second.size());
        EXPECT_EQ(feeder.messages, (std::vector<Message>{{FrameType::TEXT_FRAME, one},
                                                         {FrameType::BINARY_FRAME, "two"}}));
        EXPECT_LE(feeder.reader.held(), net::kRetainedMessageBytes);
    }
}

TEST(WebSocketReaderTest, TooLargeIsRefusedFromTheHeaderBeforeAnyPayload) {
    struct Case {
        const char* name;
        std::string before; ///< taken first: fragments of a message being joined
        std::string header;
    };
    const std::string piece(40000, 'f');
    const Case cases[] = {
        {"one past the limit", "", test::frameHeader(0x82, kMaxMessage + 1, true) + "MASK"},
        {"unmasked one past", "", test::frameHeader(0x82, kMaxMessage + 1, false)},
        {"2^63", "", std::string("\x82\xFF\x80\x00\x00\x00\x00\x00\x00\x00", 10)},
        {"2^64-1", "", std::string("\x82\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10)},
        {"final fragment one past the joined limit",
         clientFrame(0x01, piece) + clientFrame(0x00, piece),
         test::frameHeader(0x80, kMaxMessage - 2 * piece.size() + 1, true)},
        {"further fragment one past", clientFrame(0x01, piece) + clientFrame(0x00, piece),
         test::frameHeader(0x00, kMaxMessage - 2 * piece.size() + 1, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder feeder;
        const std::string good = clientFrame(0x81, "ok");
        EXPECT_FALSE(feeder.feed(good + c.before).tooLarge);
        const auto progress = feeder.feed(c.header);
        EXPECT_TRUE(progress.tooLarge);
        EXPECT_EQ(feeder.messages, (std::vector<Message>{{FrameType::TEXT_FRAME, "ok"}}));
        EXPECT_EQ(feeder.reader.held(), 0u) << "what was joined is given back";
    }
    // Reaching the limit exactly is allowed, by one frame or by fragments.
    Feeder feeder;
    ASSERT_TRUE(feeder.feedInPieces(clientFrame(0x01, piece) + clientFrame(0x00, piece) +
                                        clientFrame(0x80, std::string(kMaxMessage - 80000, 'f')),
                                    {1024}));
    ASSERT_EQ(feeder.messages.size(), 1u);
    EXPECT_EQ(feeder.messages[0].second.size(), kMaxMessage);
}

TEST(WebSocketReaderTest, StorageIsChargedAndPastTheBudgetALightClientWaitsAHeavyOneIsRefused) {
    constexpr size_t kFloor = 4096;
    net::MemoryBudget budget(48 * 1024);
    Feeder first(budget, kFloor);
    Feeder second(budget, kFloor);
    const std::string large = clientFrame(0x82, pattern(40000));

    // Storage is charged before it grows, a frame's as it comes, and given back once delivered.
    ASSERT_TRUE(first.feedInPieces(large.substr(0, 30000), {1024}));
    EXPECT_GE(first.reader.held(), 30000u - 14);
    EXPECT_EQ(first.account.held(), first.reader.held());
    EXPECT_GT(budget.used(), 0u);

    // The budget is spent: a client at its floor is not refused, its bytes wait.
    const size_t filled = budget.limit() - budget.used();
    budget.force(filled);
    size_t at = 0;
    WebSocketReader::Progress waited{};
    while (at < large.size() && !waited.waits && !waited.tooLarge) {
        waited = second.feed(large.substr(at, 1024));
        at += waited.consumed;
    }
    EXPECT_FALSE(waited.tooLarge);
    EXPECT_TRUE(waited.waits);
    EXPECT_FALSE(second.account.hasRoom());
    budget.give(filled);

    ASSERT_TRUE(first.feedInPieces(large.substr(30000), {1024}));
    ASSERT_EQ(first.messages.size(), 1u);
    EXPECT_EQ(first.reader.held(), 0u) << "a large message's storage is not kept";
    EXPECT_LE(budget.used(), second.account.held());
    EXPECT_TRUE(second.account.hasRoom());
    ASSERT_TRUE(second.feedInPieces(large.substr(at), {1024}));
    ASSERT_EQ(second.messages.size(), 1u);
    EXPECT_EQ(second.messages[0].second, pattern(40000));

    // A client that holds more than its floor besides (output not taken) is refused, and gives
    // back all its reader held.
    Feeder heavy(budget, kFloor);
    heavy.account.grow(kFloor + 1);
    budget.force(budget.limit());
    EXPECT_FALSE(heavy.feedInPieces(large.substr(0, 30000), {1024}));
    EXPECT_EQ(heavy.reader.held(), 0u);
    heavy.account.shrink(kFloor + 1);
    budget.give(budget.limit());

    // A reader that goes gives back what it held.
    {
        Feeder third;
        EXPECT_FALSE(third.feed(clientFrame(0x01, pattern(4500))).tooLarge);
        EXPECT_GE(third.account.held(), 4500u);
        EXPECT_EQ(third.account.held(), third.reader.held());
    }
}

} // namespace
