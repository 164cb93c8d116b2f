/*
 * Checks url_decode and parse_query against tables of inputs and exact results, malformed ones
 * included.
 */
#include "framework/query.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(QueryTest, PercentEscapesAndPlusDecodeAndAnythingElseStaysAsItIs) {
    struct Case {
        const char* text;
        bool plusIsSpace;
        std::string decoded;
    };
    // Incomplete or non-hex escapes such as "%4" and "%zz" pass through unchanged. The "%00x" row
    // gives its length, 2, because a plain literal would end at the zero byte.
    const Case cases[] = {
        {"caf%C3%A9", true, "caf\xC3\xA9"},
        {"a+b%20c", true, "a b c"},
        {"a+b", false, "a+b"},
        {"%2B%2b%41", true, "++A"},
        {"100%", true, "100%"},
        {"%4", true, "%4"},
        {"%zz%4g", true, "%zz%4g"},
        {"%00x", true, std::string("\0x", 2)},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(url_decode(c.text, c.plusIsSpace), c.decoded) << c.text;
    }
}

TEST(QueryTest, PairsAreSplitAndDecodedInOrderWithRepeatsKept) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* query;
        Pairs pairs;
    };
    // Splitting comes before decoding, so "%26" becomes an "&" inside the value. Only the first
    // "=" separates: "a=1=2" gives "a" and "1=2". Empty pieces between "&" are dropped, but "=v"
    // stays with an empty name.
    const Case cases[] = {
        {"since=3&limit=10", {{"since", "3"}, {"limit", "10"}}},
        {"author=Ann+Lee&text=caf%C3%A9+%26+tea",
         {{"author", "Ann Lee"}, {"text", "caf\xC3\xA9 & tea"}}},
        {"tag=a&tag=b", {{"tag", "a"}, {"tag", "b"}}},
        {"flag&x=&=v", {{"flag", ""}, {"x", ""}, {"", "v"}}},
        {"&&a=1&", {{"a", "1"}}},
        {"a=1=2", {{"a", "1=2"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_query(c.query), c.pairs) << c.query;
    }
}

} // namespace
