/*
 * Keeps status, headers and one body, and turns them into wire bytes. Each body setter drops the
 * other two forms and rewrites Content-Length through addHeadValue(). appendHead() serializes the
 * head, with the body's own bytes on request; getResult() builds on it and adds a shared or file
 * body.
 */
#include "net/http_response.h"

#include <charconv>

namespace net {

void HttpResponse::setStatus(HTTP_RESPONSE_STATUS status) { mStatus = status; }

void HttpResponse::setContentType(const std::string& contentType) {
    addHeadValue("Content-Type", contentType);
}

void HttpResponse::addHeadValue(const std::string& name, const std::string& value) {
    // The header that says whether the connection goes on, and the one value that keeps it.
    if (name == "Connection") {
        mKeepsConnection = value == "Keep-Alive";
    }
    mHeadField.insert_or_assign(name, value);
}

void HttpResponse::setBody(std::string body) {
    mBody.bytes = std::move(body);
    mBody.shared.reset();
    mBody.file = {};
    setContentLength(mBody.bytes.size());
}

void HttpResponse::setBody(std::shared_ptr<const std::string> body) {
    // Taken before the move below leaves `body` null; the caller must not pass null.
    const size_t size = body->size();
    mBody = {{}, std::move(body), {}};
    setContentLength(size);
}

void HttpResponse::setFileBody(std::shared_ptr<const FileHandle> file, uint64_t size) {
    mBody = {{}, nullptr, {std::move(file), size}};
    setContentLength(size);
}

void HttpResponse::setContentLength(uint64_t length) {
    // The largest uint64_t has 20 digits, so the conversion cannot run out of room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
    addHeadValue("Content-Length", std::string(digits, end));
}

std::string HttpResponse::getResult() const {
    std::string result;
    // Own bytes come with the head, so only the shared and file forms are left to append.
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
    char status[12];
    auto statusEnd = std::to_chars(status, status + sizeof status, static_cast<int>(mStatus)).ptr;
    const std::string_view statusDigits(status, statusEnd - status);

    // Fixed parts: 9 for the version and its space, 5 for " OK" and CRLF, 2 for the blank line.
    // Status 200 with no headers or body adds 9 + 3 + 5 + 2 = 19.
    size_t size =
        out.size() + 9 + statusDigits.size() + 5 + 2 + (bodyBytes ? mBody.bytes.size() : 0);
    for (const auto& [name, value] : mHeadField) {
        size += name.size() + 2 + value.size() + 2;
    }
    out.reserve(size);
    out.append("HTTP/1.1 ").append(statusDigits).append(" OK\r\n");
    for (const auto& [name, value] : mHeadField) {
        out.append(name).append(": ").append(value).append("\r\n");
    }
    out.append("\r\n");
    if (bodyBytes) {
        out.append(mBody.bytes);
    }
}

} // namespace net
