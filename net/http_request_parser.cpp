#include "net/http_request_parser.h"

#include "net/limits.h"
#include "net/log.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace net {

namespace {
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

/// Mapped storage that parsers gave back, waiting for the releaser thread. Unmapped by the
/// worker that closed the connections, a burst of 5,000 large heads kept that worker's other
/// connections waiting 84 ms; unmapped apart but at full speed, 69 ms.
struct Releaser {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::string> pending;
};

Releaser* startReleaser() {
    // Never destroyed: a parser may end at any time, the process's own end included.
    auto* releaser = new Releaser;
    try {
        std::thread([releaser] {
            std::vector<std::string> taken;
            // Counted across batches, so that a burst given back piece by piece is paced too.
            size_t unmapped = 0;
            for (;;) {
                {
                    std::unique_lock lock(releaser->mutex);
                    releaser->wake.wait(lock, [releaser] { return !releaser->pending.empty(); });
                    taken.swap(releaser->pending);
                }
                for (std::string& storage : taken) {
                    std::string().swap(storage);
                    if (++unmapped % kUnmappedPerMillisecond == 0) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
                taken.clear();
            }
        }).detach();
    } catch (const std::system_error&) {
        delete releaser;
        return nullptr;
    }
    return releaser;
}

/// Empties `storage` and frees what it held: heap memory at once, mapped memory by the releaser.
void giveBack(std::string& storage) {
    if (storage.capacity() < kMappedAllocation) {
        std::string().swap(storage);
        return;
    }
    static Releaser* const releaser = startReleaser();
    if (releaser == nullptr) {
        std::string().swap(storage);
        return;
    }
    bool idle = false;
    {
        const std::lock_guard lock(releaser->mutex);
        idle = releaser->pending.empty();
        releaser->pending.push_back(std::move(storage));
    }
    storage = std::string();
    if (idle) {
        releaser->wake.notify_one();
    }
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
        return {consumed, Status::Rejected};
    }
    return {consumed, Status::NeedMore};
}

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
        const size_t lineEnd = fields.find('\n', line);
        const size_t colon = fields.find(':', line);
        const std::string_view field = fields.substr(line, colon - line);
        if (field.size() == name.size() &&
            std::equal(field.begin(), field.end(), name.begin(), [](char a, char b) {
                // Field names are ASCII tokens: folding needs no locale.
                const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; };
                return lower(a) == lower(b);
            })) {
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
    return 0;
}

int HTTPParser::onMessageComplete(http_parser* parser) {
    auto* self = static_cast<HTTPParser*>(parser->data);
    self->endField();
    self->mUpgrade = parser->upgrade != 0;
    self->mInMessage = false;
    self->mCompleted = true;
    // One message per call: the caller handles it before the next one is parsed.
    http_parser_pause(parser, 1);
    return 0;
}

} // namespace net
