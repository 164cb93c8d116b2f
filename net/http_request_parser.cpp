#include "net/http_request_parser.h"

#include "net/limits.h"
#include "net/log.h"
#include "net/memory_releaser.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace net {

namespace {
/// Optional whitespace around a field value, which is no part of it.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

/// Equal but for the case of ASCII letters: field names and tokens need no locale.
bool equalsFolded(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

/// The separators a piece of a field may bring with it: the line end of the field before, and
/// this field's colon and line end. Room for them keeps every growth in makeRoom.
constexpr size_t kFieldMarks = 3;

/// Makes room for `more` bytes. Past what a parser retains, the storage jumps to a mapped
/// allocation: unmapped whole once freed, where a heap would keep what a burst of large heads
/// took after their clients are gone.
void makeRoom(std::string& storage, size_t more) {
    const size_t needed = storage.size() + more;
    if (needed > storage.capacity() && needed > kRetainedParserBytes &&
        storage.capacity() < kMappedAllocation) {
        storage.reserve(std::max(needed, kMappedAllocation));
    }
}

/// Empties `storage`; what was mapped is unmapped apart from the workers.
void giveBack(std::string& storage) {
    if (storage.capacity() < kMappedAllocation) {
        std::string().swap(storage);
        return;
    }
    MemoryReleaser::instance().release(std::move(storage));
    storage = std::string();
}
} // namespace

const http_parser_settings HTTPParser::kSettings = [] {
    http_parser_settings settings{};
    settings.on_message_begin = &HTTPParser::onMessageBegin;
    settings.on_url = &HTTPParser::onUrl;
    settings.on_header_field = &HTTPParser::onHeaderField;
    settings.on_header_value = &HTTPParser::onHeaderValue;
    settings.on_headers_complete = &HTTPParser::onHeadersComplete;
    settings.on_message_complete = &HTTPParser::onMessageComplete;
    // No on_body: the body is parsed and dropped, so a connection's memory stays bounded.
    return settings;
}();

HTTPParser::HTTPParser() {
    http_parser_init(&mParser, HTTP_BOTH);
    mParser.data = this;
}

HTTPParser::Progress HTTPParser::tryParse(const char* data, size_t length) {
    if (HTTP_PARSER_ERRNO(&mParser) == HPE_PAUSED) {
        http_parser_pause(&mParser, 0);
    }
    mCompleted = false;
    const size_t consumed = http_parser_execute(&mParser, &kSettings, data, length);
    if (mCompleted) {
        return {consumed, Status::Complete};
    }
    if (HTTP_PARSER_ERRNO(&mParser) != HPE_OK) {
        mContinueDue = false;
        return {consumed, Status::Rejected};
    }
    return {consumed, Status::NeedMore};
}

bool HTTPParser::takeContinue() { return std::exchange(mContinueDue, false); }

std::optional<std::string> HTTPParser::getHeader(std::string_view name) const {
    return lookup(name, 0, mHeadEnd);
}

std::optional<std::string> HTTPParser::getTrailer(std::string_view name) const {
    return lookup(name, mHeadEnd, mFields.size());
}

std::optional<std::string> HTTPParser::lookup(std::string_view name, size_t begin,
                                              size_t end) const {
    const std::string_view fields = std::string_view(mFields).substr(begin, end - begin);
    std::optional<std::string> value;
    for (size_t line = 0; line < fields.size();) {
        // A name holds no colon and a value no line end: the line end is looked for past the
        // colon only.
        const size_t colon = fields.find(':', line);
        const size_t lineEnd = fields.find('\n', colon);
        if (equalsFolded(fields.substr(line, colon - line), name)) {
            if (!value) {
                value.emplace();
            }
            value->append(fields.substr(colon + 1, lineEnd - colon - 1));
        }
        line = lineEnd + 1;
    }
    return value;
}

void HTTPParser::endField() {
    if (!mFieldOpen) {
        return;
    }
    if (!mInValue) {
        mFields.push_back(':');
    }
    // http-parser drops the blanks before a value but passes those after it, at times as a piece
    // of their own: only here are they known to be trailing. The colon stops the loop.
    while (isBlank(mFields.back())) {
        mFields.pop_back();
    }
    mFields.push_back('\n');
    mFieldOpen = false;
    mInValue = false;
}

HTTPParser::~HTTPParser() {
    giveBack(mUrl);
    giveBack(mPath);
    giveBack(mFields);
}

void HTTPParser::releaseMemory() {
    if (mFields.capacity() > kRetainedParserBytes) {
        giveBack(mFields);
        mHeadEnd = 0;
    }
    if (mUrl.capacity() > kRetainedParserBytes) {
        giveBack(mUrl);
        giveBack(mPath);
    }
}

bool HTTPParser::extractPath() {
    if (mUrl.empty()) {
        // A message that began with a status line has no target.
        return true;
    }
    http_parser_url url;
    http_parser_url_init(&url);
    if (http_parser_parse_url(mUrl.data(), mUrl.size(), mParser.method == HTTP_CONNECT, &url) !=
        0) {
        return false;
    }
    if ((url.field_set & (1u << UF_PATH)) == 0) {
        logLine("\n\n*** failed to parse PATH in URL " + mUrl + " ***\n");
        return false;
    }
    makeRoom(mPath, url.field_data[UF_PATH].len);
    mPath.assign(mUrl, url.field_data[UF_PATH].off, url.field_data[UF_PATH].len);
    return true;
}

int HTTPParser::onMessageBegin(http_parser* parser) {
    auto* self = static_cast<HTTPParser*>(parser->data);
    self->mUrl.clear();
    self->mPath.clear();
    self->mFields.clear();
    self->mHeadEnd = 0;
    self->mFieldOpen = false;
    self->mInValue = false;
    self->mKeepAlive = false;
    self->mUpgrade = false;
    self->mHeadRequest = false;
    self->mContinueDue = false;
    self->mReadingHeaders = true;
    self->mInMessage = true;
    return 0;
}

int HTTPParser::onUrl(http_parser* parser, const char* at, size_t length) {
    auto* self = static_cast<HTTPParser*>(parser->data);
    makeRoom(self->mUrl, length);
    self->mUrl.append(at, length);
    return 0;
}

int HTTPParser::onHeaderField(http_parser* parser, const char* at, size_t length) {
    auto* self = static_cast<HTTPParser*>(parser->data);
    makeRoom(self->mFields, length + kFieldMarks);
    if (self->mInValue) {
        self->endField();
    }
    self->mFieldOpen = true;
    self->mFields.append(at, length);
    return 0;
}

int HTTPParser::onHeaderValue(http_parser* parser, const char* at, size_t length) {
    auto* self = static_cast<HTTPParser*>(parser->data);
    makeRoom(self->mFields, length + kFieldMarks);
    if (!self->mInValue) {
        self->mFields.push_back(':');
        self->mInValue = true;
    }
    self->mFields.append(at, length);
    return 0;
}

int HTTPParser::onHeadersComplete(http_parser* parser) {
    auto* self = static_cast<HTTPParser*>(parser->data);
    // Trailers after a chunked body come as fields again: they start a field of their own.
    self->endField();
    self->mHeadEnd = self->mFields.size();
    self->mReadingHeaders = false;
    if (!self->extractPath()) {
        return -1;
    }
    self->mKeepAlive = self->getHeader("Connection") == "Keep-Alive";
    self->mHeadRequest = parser->type == HTTP_REQUEST && parser->method == HTTP_HEAD;
    // content_length is all ones when the head gave none.
    const bool bodyToCome = (parser->flags & F_CHUNKED) != 0 ||
                            (parser->content_length > 0 && parser->content_length != ULLONG_MAX);
    // Only a request whose body is still to come is looked at: a GET pays no second scan.
    if (bodyToCome && parser->type == HTTP_REQUEST && parser->http_major == 1 &&
        parser->http_minor >= 1) {
        const auto expect = self->getHeader("Expect");
        self->mContinueDue = expect && equalsFolded(*expect, "100-continue");
    }
    return 0;
}

int HTTPParser::onMessageComplete(http_parser* parser) {
    auto* self = static_cast<HTTPParser*>(parser->data);
    self->endField();
    self->mUpgrade = parser->upgrade != 0;
    self->mInMessage = false;
    self->mCompleted = true;
    // The body is all here: the client did not wait for leave to send it.
    self->mContinueDue = false;
    // One message per call: the caller handles it before the next one is parsed.
    http_parser_pause(parser, 1);
    return 0;
}

} // namespace net
