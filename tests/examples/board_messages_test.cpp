// The board's pieces that know nothing of the server: the store, the reading of posts and of
// listing queries. What reaches them over HTTP and WebSocket is board_test.py's; here, what no
// client shows: code point counting, media type parameters, the ring, the JSON text, the clock's
// form, and order and safety under threads.

#include "message_input.h"
#include "message_query.h"
#include "message_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(BoardMessageInput, CountsCodePointsOfValidUtf8Only) {
    const struct {
        std::string text;
        // Empty text has the length 0, while nullopt means the bytes were refused as a whole: one
        // bad sequence is enough, and no partial count is given.
        std::optional<size_t> length;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xC3\xA9", 1},         // é
        {"\xE2\x9C\x93", 1},     // ✓
        {"\xF0\x9F\x8E\x89", 1}, // 🎉
        {"a\xC3\xA9\xE2\x9C\x93z", 4},
        {"\xF4\x8F\xBF\xBF", 1},            // U+10FFFF, the last
        {std::string("a\0b", 3), 3},        // NUL is a character
        {"\x80", std::nullopt},             // a continuation byte alone
        {"\xC3", std::nullopt},             // cut short
        {"\xE2\x9C", std::nullopt},         // cut short
        {"\xC0\x80", std::nullopt},         // overlong NUL
        {"\xC1\xBF", std::nullopt},         // overlong
        {"\xE0\x80\x80", std::nullopt},     // overlong
        {"\xF0\x80\x80\x80", std::nullopt}, // overlong
        {"\xED\xA0\x80", std::nullopt},     // a surrogate
        {"\xF4\x90\x80\x80", std::nullopt}, // past U+10FFFF
        {"\xF5\x80\x80\x80", std::nullopt},
        {"\xFF", std::nullopt},
        {"\xC3\x28", std::nullopt}, // a lead byte without its continuation
    };
    for (const auto& c : cases) {
        // PrintToString escapes the raw bytes, so a failing case can be told from its message even
        // when it is not valid UTF-8.
        EXPECT_EQ(MessageInput::utf8_length(c.text), c.length) << testing::PrintToString(c.text);
    }
}

TEST(BoardMessageInput, ReadsTheMediaTypeAndItsCharset) {
    const std::string body = R"({"text": "x"})";
    // Status 0 means accepted. Type and charset compare without regard to case, blanks around them
    // are dropped, and so are quotes around the value. Each charset counts: "utf-8" followed by
    // "ascii" gives 415, so a good first one does not hide a bad second.
    const struct {
        const char* contentType;
        int status;
    } cases[] = {
        {"application/json", 0},
        {"APPLICATION/JSON", 0},
        {" application/json ", 0},
        {"application/json;charset=utf-8", 0},
        {"application/json ; charset=\"UTF-8\"", 0},
        {"application/json; foo=bar; charset=Utf-8", 0},
        {"application/json; charset", 0}, // a parameter without a value says nothing
        {"application/json; charset=utf-16", 415},
        {"application/json; charset=\"latin1\"", 415},
        {"application/json; charset=utf-8; charset=ascii", 415},
        {"application/jsonx", 415},
        {"application/json-seq", 415},
        {"text/json", 415},
        {"", 415},
        {";", 415},
    };
    for (const auto& c : cases) {
        // The body is the same valid JSON in every case, so a status other than 0 can only come
        // from the content type.
        EXPECT_EQ(MessageInput::from_body(c.contentType, body).status, c.status) << c.contentType;
    }
    EXPECT_EQ(
        MessageInput::from_body("application/x-www-form-urlencoded;charset=UTF-8", "text=x").status,
        0);
}

TEST(BoardMessageInput, DecodesForms) {
    // Names are decoded as well as values, so "%74ext" is the field "text". Of a repeated field
    // the first wins, and an empty or absent author becomes "anonymous". A form without text gets
    // 422. UTF-8 is checked after the percent decoding: "%ED%A0%80" is plain ASCII in the form but
    // decodes to a surrogate, hence 400.
    const struct {
        const char* form;
        int status;
        const char* author;
        const char* text;
    } cases[] = {
        {"author=a+b&text=c%20d", 0, "a b", "c d"},
        {"text=%E2%9C%93&author=%C3%A9", 0, "\xC3\xA9", "\xE2\x9C\x93"},
        {"text=100%25&author=%zz", 0, "%zz", "100%"}, // a lone "%" stays as it is
        {"%74ext=named+in+code", 0, "anonymous", "named in code"},
        {"&&text=x&&", 0, "anonymous", "x"},
        {"text=one&text=two", 0, "anonymous", "one"},
        {"author=&text=x", 0, "anonymous", "x"},
        {"text", 422, "", ""},
        {"", 422, "", ""},
        {"text=%ED%A0%80", 400, "", ""},
        {"author=%FF&text=x", 400, "", ""},
    };
    for (const auto& c : cases) {
        const MessageInput input = MessageInput::from_form(c.form);
        EXPECT_EQ(input.status, c.status) << c.form;
        // Author and text are compared only for accepted forms; a refused one has to carry an
        // error message instead.
        if (input.ok()) {
            EXPECT_EQ(input.author, c.author) << c.form;
            EXPECT_EQ(input.text, c.text) << c.form;
        } else {
            EXPECT_FALSE(input.error.empty()) << c.form;
        }
    }
}

TEST(BoardMessageInput, RefusesBodiesPastTheLimitUnread) {
    // The body is one byte too long and holds only blanks, under a type that is neither JSON nor a
    // form. The answer is still 413, so the size is judged before either of those matters.
    EXPECT_EQ(
        MessageInput::from_body("text/plain", std::string(MessageInput::kMaxBodyBytes + 1, ' '))
            .status,
        413);
    std::string fits = R"({"text": "x"})";
    // Blanks after a JSON value are legal, so padding brings the body to exactly the limit without
    // spoiling it. This pins the limit as inclusive.
    fits.resize(MessageInput::kMaxBodyBytes, ' ');
    EXPECT_EQ(MessageInput::from_body("application/json", fits).status, 0);
}

TEST(BoardMessageInput, ErrorsAreJsonObjects) {
    // Parsing the text back leaves the form of the escapes free, yet a quote or newline left
    // unescaped would make the parse throw.
    const auto error = nlohmann::json::parse(MessageInput::error_json("a \"quoted\"\nline"));
    EXPECT_EQ(error, nlohmann::json({{"error", "a \"quoted\"\nline"}}));
}

TEST(BoardMessageQuery, ReadsSinceAndLimit) {
    // An absent value takes its default, 0 for since and 50 for limit, but an empty one is
    // refused. Only digits pass, leading zeros included, so "007" is 7. One past the largest
    // 64-bit number is refused rather than wrapped to 0. A limit has to lie between 1 and 200; 201
    // is an error and is not cut down to 200.
    const struct {
        std::optional<std::string_view> since;
        std::optional<std::string_view> limit;
        bool ok;
        uint64_t wantSince;
        size_t wantLimit;
    } cases[] = {
        {std::nullopt, std::nullopt, true, 0, 50},
        {"0", "1", true, 0, 1},
        {"007", "200", true, 7, 200},
        {"18446744073709551615", std::nullopt, true, UINT64_MAX, 50},
        {"18446744073709551616", std::nullopt, false, 0, 0},
        {"-1", std::nullopt, false, 0, 0},
        {"+1", std::nullopt, false, 0, 0},
        {"", std::nullopt, false, 0, 0},
        {" 1", std::nullopt, false, 0, 0},
        {"1e3", std::nullopt, false, 0, 0},
        {"0x10", std::nullopt, false, 0, 0},
        {std::nullopt, "0", false, 0, 0},
        {std::nullopt, "201", false, 0, 0},
        {std::nullopt, "99999999999999999999", false, 0, 0},
        {std::nullopt, "", false, 0, 0},
    };
    for (const auto& c : cases) {
        const MessageQuery query = MessageQuery::from(c.since, c.limit);
        EXPECT_EQ(query.ok(), c.ok) << c.since.value_or("-") << " " << c.limit.value_or("-");
        // The wanted numbers are read only for accepted queries; when ok() itself is wrong, the
        // check above has already reported it.
        if (c.ok && query.ok()) {
            EXPECT_EQ(query.since, c.wantSince);
            EXPECT_EQ(query.limit, c.wantLimit);
        }
    }
}

// Returns the ids in the order of the listing. Both parse and at() throw on malformed JSON or a
// missing id; on a reader thread of the threaded test below, that would end the whole process.
std::vector<uint64_t> idsOf(const std::string& listing) {
    std::vector<uint64_t> ids;
    for (const auto& message : nlohmann::json::parse(listing)) {
        ids.push_back(message.at("id").get<uint64_t>());
    }
    return ids;
}

TEST(BoardMessageStore, KeepsTheLastOnesOfItsCapacity) {
    // With room for three, the five adds below drop 1 and 2 and leave 3, 4 and 5. Ids start at 1
    // and go on counting past the capacity.
    MessageStore store(3);
    EXPECT_EQ(store.list(0, 10), "[]");
    EXPECT_EQ(store.find(1), nullptr);
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(store.add("a", "t" + std::to_string(i)).id, static_cast<uint64_t>(i));
    }
    EXPECT_EQ(store.last_id(), 5U);
    // Three ways to miss, all answered with null: 2 has been dropped, 6 is not given out yet, and
    // 0 is never an id.
    EXPECT_EQ(store.find(2), nullptr);
    EXPECT_EQ(store.find(6), nullptr);
    EXPECT_EQ(store.find(0), nullptr);
    ASSERT_NE(store.find(3), nullptr);
    // since is exclusive, and the limit counts from the oldest match: since 0 with limit 2 gives 3
    // and 4, not the newest two. A since older than what is kept starts at the oldest one left.
    // The two maximum values guard the arithmetic: UINT64_MAX plus one would wrap to 0 and list
    // everything, and a position plus SIZE_MAX would wrap as well.
    const struct {
        uint64_t since;
        size_t limit;
        std::vector<uint64_t> ids;
    } cases[] = {
        {0, 10, {3, 4, 5}}, {0, 2, {3, 4}},       {3, 1, {4}},
        {4, 10, {5}},       {5, 10, {}},          {9, 10, {}},
        {0, 0, {}},         {UINT64_MAX, 10, {}}, {2, SIZE_MAX, {3, 4, 5}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(idsOf(store.list(c.since, c.limit)), c.ids) << c.since << " " << c.limit;
    }
}

TEST(BoardMessageStore, KeepsEachMessageAsItsJsonText) {
    MessageStore store;
    // The NUL is joined as a string of its own, since a literal converted to std::string would end
    // at it.
    const std::string text =
        "line\n\"quoted\" \\ tab\t nul" + std::string(1, '\0') + " \xE2\x9C\x93";
    const MessageStore::Stored stored = store.add("\xC3\xA9 author", text);
    // ordered_json keeps the keys as written; plain json would sort them and hide a wrong order
    // from the check below.
    const auto message = nlohmann::ordered_json::parse(*stored.json);
    std::vector<std::string> keys;
    for (const auto& [key, value] : message.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "author", "text", "time"}));
    EXPECT_EQ(message["id"], 1);
    EXPECT_EQ(message["author"], "\xC3\xA9 author");
    EXPECT_EQ(message["text"], text);
    // Both find and list hand out exactly the text that add returned, so a reader sees the same
    // bytes whichever way a message reaches it.
    EXPECT_EQ(*store.find(1), *stored.json);
    EXPECT_EQ(store.list(0, 50), "[" + *stored.json + "]");
    // What the store is handed unchecked is never invalid JSON.
    EXPECT_TRUE(nlohmann::json::accept(*store.add("\xFF", "\xC0\x80").json));
}

TEST(BoardMessageStore, WritesTimesInRfc3339Utc) {
    using std::chrono::milliseconds;
    using std::chrono::sys_days;
    using namespace std::chrono_literals;
    // Times are cut down to the millisecond, never rounded up: 1500us gives .001. Before the epoch
    // the cut has to go towards the past: at minus 1ms, truncating to whole seconds towards zero
    // would stay in 1970 with a negative fraction, instead of giving 23:59:59.999 of the day
    // before.
    const struct {
        std::chrono::system_clock::time_point when;
        const char* text;
    } cases[] = {
        {std::chrono::system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
        {sys_days{std::chrono::year{2027} / 1 / 4} + 10h + 123ms, "2027-01-04T10:00:00.123Z"},
        {sys_days{std::chrono::year{2028} / 2 / 29} + 23h + 59min + 59s + 999ms,
         "2028-02-29T23:59:59.999Z"},
        {std::chrono::system_clock::time_point{} - milliseconds(1), "1969-12-31T23:59:59.999Z"},
        {sys_days{std::chrono::year{2027} / 1 / 4} + 1500us, "2027-01-04T00:00:00.001Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MessageStore::rfc3339(c.when), c.text);
    }
}

// Four writers and two readers at once: ids are given once each, the step run under the lock sees
// them in order, and every listing is ascending and without a gap.
TEST(BoardMessageStore, OrdersAndListsUnderThreads) {
    constexpr int kWriters = 4;
    constexpr int kEach = 500;
    MessageStore store;
    // It has no lock of its own: the writers append only in the step that add runs under the
    // store's lock, and the test reads it after they are joined.
    std::vector<uint64_t> inOrder;
    std::atomic<bool> writing{true};
    std::atomic<int> badListings{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (writing.load()) {
                const uint64_t last = store.last_id();
                // Asks for about the last twenty. The guard matters while the store is young: with
                // last at 5, the unsigned 5 - 20 would wrap to a huge since, and the listing would
                // be empty.
                const auto ids = idsOf(store.list(last > 20 ? last - 20 : 0, 200));
                for (size_t i = 1; i < ids.size(); ++i) {
                    // Neighbours have to differ by exactly one, which catches gaps, repeats and
                    // wrong order alike. Mistakes are counted here and checked once the threads
                    // are done.
                    if (ids[i] != ids[i - 1] + 1) {
                        badListings.fetch_add(1);
                    }
                }
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                store.add(
                    "w" + std::to_string(w), "m" + std::to_string(i),
                    [&](const MessageStore::Stored& stored) { inOrder.push_back(stored.id); });
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    // Cleared only after the writers are joined, so the readers list during all of the writing.
    // Joining the readers before this would hang, as the flag is what ends their loop.
    writing.store(false);
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(badListings.load(), 0);
    // The size is asserted first; the loop below then proves that the ids 1 to 2000 came in order,
    // each once.
    ASSERT_EQ(inOrder.size(), static_cast<size_t>(kWriters * kEach));
    for (size_t i = 0; i < inOrder.size(); ++i) {
        ASSERT_EQ(inOrder[i], i + 1);
    }
    // Of 2000 messages the last kCapacity remain, so the oldest id is 2000 - kCapacity + 1. This
    // holds only while kCapacity is no larger than 2000.
    EXPECT_EQ(idsOf(store.list(0, 1)).front(), kWriters * kEach - MessageStore::kCapacity + 1);
}

} // namespace
