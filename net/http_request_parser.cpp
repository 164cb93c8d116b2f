#include "net/http_request_parser.h"

#include "net/log.h"

namespace net {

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
        return {consumed, Status::Rejected};
    }
    return {consumed, Status::NeedMore};
}

const std::string* HTTPParser::getHeader(std::string_view name) const {
    for (size_t i = 0; i < mHeaderCount; ++i) {
        if (mHeaders[i].first == name) {
            return &mHeaders[i].second;
        }
    }
    return nullptr;
}

void HTTPParser::commitHeader() {
    for (size_t i = 0; i < mHeaderCount; ++i) {
        if (mHeaders[i].first == mField) {
            mHeaders[i].second.append(mValue);
            return;
        }
    }
    if (mHeaderCount == mHeaders.size()) {
        mHeaders.emplace_back();
    }
    auto& slot = mHeaders[mHeaderCount++];
    slot.first.assign(mField);
    slot.second.assign(mValue);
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
    mPath.assign(mUrl, url.field_data[UF_PATH].off, url.field_data[UF_PATH].len);
    return true;
}

int HTTPParser::onMessageBegin(http_parser* parser) {
    auto* self = static_cast<HTTPParser*>(parser->data);
    self->mUrl.clear();
    self->mPath.clear();
    self->mHeaderCount = 0;
    self->mField.clear();
    self->mValue.clear();
    self->mInValue = false;
    self->mKeepAlive = false;
    self->mUpgrade = false;
    self->mReadingHeaders = true;
    self->mInMessage = true;
    return 0;
}

int HTTPParser::onUrl(http_parser* parser, const char* at, size_t length) {
    static_cast<HTTPParser*>(parser->data)->mUrl.append(at, length);
    return 0;
}

int HTTPParser::onHeaderField(http_parser* parser, const char* at, size_t length) {
    auto* self = static_cast<HTTPParser*>(parser->data);
    if (self->mInValue) {
        self->commitHeader();
        self->mField.clear();
        self->mValue.clear();
        self->mInValue = false;
    }
    self->mField.append(at, length);
    return 0;
}

int HTTPParser::onHeaderValue(http_parser* parser, const char* at, size_t length) {
    auto* self = static_cast<HTTPParser*>(parser->data);
    self->mInValue = true;
    self->mValue.append(at, length);
    return 0;
}

int HTTPParser::onHeadersComplete(http_parser* parser) {
    auto* self = static_cast<HTTPParser*>(parser->data);
    if (self->mInValue || !self->mField.empty()) {
        self->commitHeader();
    }
    self->mReadingHeaders = false;
    if (!self->extractPath()) {
        return -1;
    }
    const std::string* connection = self->getHeader("Connection");
    self->mKeepAlive = connection != nullptr && *connection == "Keep-Alive";
    return 0;
}

int HTTPParser::onMessageComplete(http_parser* parser) {
    auto* self = static_cast<HTTPParser*>(parser->data);
    self->mUpgrade = parser->upgrade != 0;
    self->mInMessage = false;
    self->mCompleted = true;
    // One message per call: the caller handles it before the next one is parsed.
    http_parser_pause(parser, 1);
    return 0;
}

} // namespace net
