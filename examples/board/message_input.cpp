/*
 * Turns a request body into an author and a text, or into a refusal with an HTTP status and a
 * reason. Control runs through from_body, which judges size, then media type, then charset, and
 * only then lets from_json or from_form read the bytes. Both readers end in checked, where the
 * rules on blankness and length are applied, so a post meets the same limits in either format. No
 * state is kept between calls, and a refusal is an ordinary return value.
 */
#include "message_input.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace {
// An empty text is blank too, as all_of holds for an empty range. Only these four ASCII characters
// count, so a no-break space is content.
bool isBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// In ASCII the cases differ by the bit 0x20: 'A' is 0x41, 'a' is 0x61. Other bytes, those of
// multi-byte UTF-8 included, pass unchanged whatever the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

/// Without the spaces and tabs around it (the OWS of a field value and its parameters).
std::string_view trimmed(std::string_view text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

/// What a Content-Type value names: its type/subtype in lower case, and whether each charset
/// parameter it carries (quoted or not, in any case) says UTF-8.
struct MediaType {
    std::string essence;
    bool utf8 = true;
};

// Cuts the value at each semicolon: the first piece is the type, the later ones are parameters.
// For example, Application/JSON; Charset="UTF-8" gives application/json with utf8 still true.
MediaType mediaTypeOf(std::string_view value) {
    MediaType type;
    bool first = true;
    for (;;) {
        const size_t semicolon = value.find(';');
        const std::string_view piece = value.substr(0, semicolon);
        if (first) {
            type.essence = lowered(trimmed(piece));
            first = false;
        } else if (const size_t equals = piece.find('='); equals != std::string_view::npos) {
            std::string_view content = trimmed(piece.substr(equals + 1));
            // The size test keeps a lone quote from counting as both the opening and the closing
            // one, which would make size() - 2 wrap around.
            if (content.size() >= 2 && content.front() == '"' && content.back() == '"') {
                content = content.substr(1, content.size() - 2);
            }
            if (lowered(trimmed(piece.substr(0, equals))) == "charset" &&
                lowered(content) != "utf-8") {
                // Nothing sets this back to true, so one foreign charset decides, even when a
                // later parameter says UTF-8.
                type.utf8 = false;
            }
        }
        if (semicolon == std::string_view::npos) {
            return type;
        }
        value.remove_prefix(semicolon + 1);
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/// The form encoding: "+" is a space, "%XY" the byte XY; a "%" without two hex digits after it
/// stays as it is, as browsers never send one.
std::string formDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            // Steps over both digits, so decoded output is not decoded again: "%2541" becomes
            // "%41", not "A".
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}
} // namespace

MessageInput MessageInput::refused(int status, std::string why) {
    MessageInput input;
    input.status = status;
    input.error = std::move(why);
    return input;
}

MessageInput MessageInput::checked(std::string author, std::string text) {
    // Both come here as valid UTF-8: the JSON parser refuses any other, and forms are checked.
    if (isBlank(text)) {
        return refused(422, "the text is empty");
    }
    // The fallback of 0 would let invalid UTF-8 pass as short, so callers must have ruled it out
    // before.
    if (utf8_length(text).value_or(0) > kMaxTextCharacters) {
        return refused(422, "the text is longer than 1000 characters");
    }
    if (utf8_length(author).value_or(0) > kMaxAuthorCharacters) {
        return refused(422, "the author is longer than 64 characters");
    }
    MessageInput input;
    // Only a wholly blank author is replaced; spaces around a name are kept.
    input.author = isBlank(author) ? std::string(kAnonymous) : std::move(author);
    input.text = std::move(text);
    return input;
}

MessageInput MessageInput::from_body(std::string_view contentType, std::string_view body) {
    if (body.size() > kMaxBodyBytes) {
        return refused(413, "the body is larger than 65536 bytes");
    }
    const MediaType type = mediaTypeOf(contentType);
    // A missing Content-Type arrives as an empty value, matches neither type and ends here with
    // 415.
    if (type.essence != "application/json" && type.essence != "application/x-www-form-urlencoded") {
        return refused(415, "a post is application/json or application/x-www-form-urlencoded");
    }
    if (!type.utf8) {
        return refused(415, "the only charset read is UTF-8");
    }
    return type.essence == "application/json" ? from_json(body) : from_form(body);
}

MessageInput MessageInput::from_json(std::string_view json) {
    // No exceptions: a malformed body is an ordinary outcome here, not a fault.
    const nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
    if (document.is_discarded()) {
        return refused(400, "the post is not well-formed JSON in UTF-8");
    }
    if (!document.is_object()) {
        return refused(422, "a post is a JSON object");
    }
    // An absent member leaves its string empty, and checked settles it: no text is refused as
    // blank, no author becomes the anonymous one. A null member is present but no string, so it is
    // refused below.
    std::string fields[2];
    const char* const names[2] = {"author", "text"};
    for (size_t i = 0; i < 2; ++i) {
        const auto member = document.find(names[i]);
        if (member == document.end()) {
            continue;
        }
        if (!member->is_string()) {
            return refused(422, std::string("the ") + names[i] + " is not a string");
        }
        fields[i] = member->get<std::string>();
    }
    return checked(std::move(fields[0]), std::move(fields[1]));
}

MessageInput MessageInput::from_form(std::string_view form) {
    std::optional<std::string> author;
    std::optional<std::string> text;
    while (!form.empty()) {
        const size_t ampersand = form.find('&');
        const std::string_view pair = form.substr(0, ampersand);
        // Without a further ampersand the whole rest is dropped, which ends the loop.
        form.remove_prefix(ampersand == std::string_view::npos ? form.size() : ampersand + 1);
        const size_t equals = pair.find('=');
        // Names and values are decoded only after the split, so an encoded separator stays data:
        // "text=a%26b" yields the text "a&b".
        const std::string name = formDecoded(pair.substr(0, equals));
        std::optional<std::string>* field = name == "author" ? &author
                                            : name == "text" ? &text
                                                             : nullptr;
        // The optional tells a field not yet seen from one seen empty: "text=&text=hi" keeps the
        // empty text and is refused as blank.
        if (field != nullptr && !*field) {
            *field = equals == std::string_view::npos ? std::string()
                                                      : formDecoded(pair.substr(equals + 1));
        }
    }
    // Percent escapes can produce any byte, "%FF" for one, so validity is tested on the decoded
    // fields.
    if (!utf8_length(author.value_or("")) || !utf8_length(text.value_or(""))) {
        return refused(400, "the form is not UTF-8");
    }
    return checked(author.value_or(""), text.value_or(""));
}

std::string MessageInput::error_json(std::string_view why) {
    nlohmann::ordered_json error;
    error["error"] = std::string(why);
    // With the replace handler, invalid UTF-8 in the reason becomes U+FFFD where dump would
    // otherwise throw.
    return error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<size_t> MessageInput::utf8_length(std::string_view text) {
    size_t count = 0;
    const auto* byte = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = byte + text.size();
    while (byte < end) {
        const unsigned char lead = *byte;
        size_t more = 0;
        uint32_t least = 0;
        uint32_t point = 0;
        if (lead < 0x80) {
            ++byte;
            ++count;
            continue;
        }
        // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
            least = 0x80;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            least = 0x800;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            least = 0x10000;
            point = lead & 0x07;
        } else {
            return std::nullopt;
        }
        // The bytes left include the lead, so a sequence needs more + 1 of them; this also keeps
        // the loop below inside the text.
        if (static_cast<size_t>(end - byte) <= more) {
            return std::nullopt;
        }
        for (size_t i = 1; i <= more; ++i) {
            if ((byte[i] & 0xC0) != 0x80) {
                return std::nullopt;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the
            // euro sign.
            point = point << 6 | (byte[i] & 0x3F);
        }
        // E0 80 AF is well-shaped but gives 0x2F, below the 0x800 that three bytes must reach, so
        // it is refused as overlong.
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return std::nullopt;
        }
        byte += more + 1;
        ++count;
    }
    return count;
}
