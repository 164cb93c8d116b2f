/*
 * Splits query text into pairs and undoes its escapes. parse_query cuts at the separators before
 * url_decode sees a piece, so an encoded "%26" or "%3D" becomes data and never splits a pair.
 */
#include "framework/query.h"

namespace {
// Accepts either case; -1 marks a non-digit, which url_decode tests for before it consumes an
// escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}
} // namespace

std::string url_decode(std::string_view text, bool plusIsSpace) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text, so a trailing "%4" is copied unchanged. "%41"
        // gives 4 * 16 + 1 = 65, an "A".
        if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            decoded.push_back(
                static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            decoded.push_back(' ');
        } else {
            decoded.push_back(c);
        }
    }
    return decoded;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        // Only the first "=" splits: "a=b=c" gives "a" and "b=c".
        const size_t equals = pair.find('=');
        pairs.emplace_back(url_decode(pair.substr(0, equals)),
                           equals == std::string_view::npos ? std::string()
                                                            : url_decode(pair.substr(equals + 1)));
    }
    return pairs;
}
