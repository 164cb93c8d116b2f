#include "net/http/http_response.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>
#include <utility>

namespace net {

namespace {
/// The reason phrase of each status code RFC 9110 defines, and of the few that later RFCs added
/// and clients meet (428, 429, 431, 451), in order of the codes.
constexpr std::pair<int, std::string_view> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

/// The reason phrase of `code`; empty for a code without one.
std::string_view reasonPhrase(int code) {
    const auto* found = std::lower_bound(std::begin(kReasons), std::end(kReasons), code,
                                         [](const auto& row, int c) { return row.first < c; });
    return found != std::end(kReasons) && found->first == code ? found->second : std::string_view();
}
} // namespace

void HttpResponse::setStatus(HTTP_RESPONSE_STATUS status) { mStatus = static_cast<int>(status); }

void HttpResponse::setStatus(int code) { mStatus = code; }

void HttpResponse::setContentType(const std::string& contentType) {
    addHeadValue("Content-Type", contentType);
}

void HttpResponse::addHeadValue(const std::string& name, const std::string& value) {
    // The header that says whether the connection goes on, and the one value that keeps it.
    if (name == "Connection") {
        mKeepsConnection = value == "Keep-Alive";
    } else if (name == "Content-Length") {
        mHasContentLength = true;
    }
    // One descent for the usual name, set once or not at all.
    const auto first = mHeadField.lower_bound(name);
    if (first == mHeadField.end() || first->first != name) {
        mHeadField.emplace_hint(first, name, value);
        return;
    }
    first->second = value;
    const auto next = std::next(first);
    if (next != mHeadField.end() && next->first == name) [[unlikely]] {
        // Appended fields of the name go: it has this one value now.
        mHeadField.erase(next, mHeadField.upper_bound(name));
    }
}

void HttpResponse::appendHeadValue(const std::string& name, const std::string& value) {
    if (name == "Connection") {
        // Another Connection field makes the value the client reads no longer exactly this one.
        mKeepsConnection = false;
    } else if (name == "Content-Length") {
        mHasContentLength = true;
    }
    mHeadField.emplace(name, value);
}

void HttpResponse::setBody(std::string body) {
    mBody.bytes = std::move(body);
    mBody.shared.reset();
    mBody.file = {};
    setContentLength(mBody.bytes.size());
}

void HttpResponse::setBody(std::shared_ptr<const std::string> body) {
    const size_t size = body->size();
    mBody = {{}, std::move(body), {}};
    setContentLength(size);
}

void HttpResponse::setFileBody(std::shared_ptr<const FileHandle> file, uint64_t size) {
    mBody = {{}, nullptr, {std::move(file), size}};
    setContentLength(size);
}

void HttpResponse::setContentLength(uint64_t length) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
    addHeadValue("Content-Length", std::string(digits, end));
}

std::string HttpResponse::getResult() const {
    std::string result;
    appendHead(result, true);
    if (mBody.shared) {
        result.append(*mBody.shared);
    }
    if (mBody.file.file) {
        result.append(mBody.file.file->readFromStart(mBody.file.size));
    }
    return result;
}

void HttpResponse::appendHead(std::string& out, bool bodyBytes) const {
    // The status line whole, in one append: nearly every response has the first one.
    char line[64] = "HTTP/1.1 200 OK\r\n";
    std::string_view statusLine(line, 17);
    if (mStatus != 200) {
        char* end = std::to_chars(line + 9, line + 12 + 9, mStatus).ptr;
        // A code of the enumeration keeps the status line it always had: "0 OK" too.
        const std::string_view reason = mStatus == 0 ? "OK" : reasonPhrase(mStatus);
        *end++ = ' ';
        end = std::copy(reason.begin(), reason.end(), end);
        *end++ = '\r';
        *end++ = '\n';
        statusLine = std::string_view(line, static_cast<size_t>(end - line));
    }

    size_t size = out.size() + statusLine.size() + 2 + (bodyBytes ? mBody.bytes.size() : 0);
    for (const auto& [name, value] : mHeadField) {
        size += name.size() + 2 + value.size() + 2;
    }
    out.reserve(size);
    out.append(statusLine);
    for (const auto& [name, value] : mHeadField) {
        out.append(name).append(": ").append(value).append("\r\n");
    }
    out.append("\r\n");
    if (bodyBytes) {
        out.append(mBody.bytes);
    }
}

} // namespace net
