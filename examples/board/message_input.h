#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/// The author and text of a post, read from a request body (JSON or a form) or from a WebSocket
/// text frame, and checked. It depends on nothing but nlohmann/json and the standard library, so
/// that the same reading and the same verdicts serve the board on any HTTP server.
///
/// A verdict is an HTTP status: 0 for a post to store, else 400 (a body that is not what its type
/// says: malformed JSON, a form or JSON that is not UTF-8), 413 (past kMaxBodyBytes), 415 (neither
/// JSON nor a form, or a charset other than UTF-8) or 422 (well-formed, but not a post: not a JSON
/// object, a field of another type than string, a blank text, a text or an author too long).
class MessageInput {
public:
    /// In characters (Unicode code points), not bytes.
    static constexpr size_t kMaxTextCharacters = 1000;
    static constexpr size_t kMaxAuthorCharacters = 64;
    /// The largest body read at all.
    static constexpr size_t kMaxBodyBytes = 64 * 1024;
    /// The author of a post that names none, or a blank one.
    static constexpr std::string_view kAnonymous = "anonymous";

    /// A POST body under its Content-Type value (empty when the request had none).
    static MessageInput from_body(std::string_view contentType, std::string_view body);
    /// A JSON object {"author": ..., "text": ...}; other members are ignored.
    static MessageInput from_json(std::string_view json);
    /// An application/x-www-form-urlencoded body with the fields author and text; of a field
    /// given twice, the first counts.
    static MessageInput from_form(std::string_view form);

    /// The body of every error answer: {"error": why}.
    static std::string error_json(std::string_view why);
    /// The number of code points of `text`; none when it is not valid UTF-8 (overlong forms,
    /// surrogates and code points past U+10FFFF are not).
    static std::optional<size_t> utf8_length(std::string_view text);

    bool ok() const { return status == 0; }

    /// 0 for a post to store, else the HTTP status of the answer.
    int status = 0;
    std::string author;
    std::string text;
    /// Why it is refused, in words, for the answer's "error"; empty for a post to store.
    std::string error;

private:
    static MessageInput refused(int status, std::string why);
    /// Checks the lengths, and names a blank author anonymous.
    static MessageInput checked(std::string author, std::string text);
};
