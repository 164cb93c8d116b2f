#include "net/http/http_request_parser.h"

#include "net/http/request_target.h"
#include "net/limits.h"
#include "net/loop/log.h"
#include "net/memory/memory_releaser.h"

#include <llhttp.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

namespace net {

static_assert(sizeof(llhttp_t) <= kParserStateBytes, "kParserStateBytes holds llhttp's state");
static_assert(alignof(llhttp_t) <= alignof(std::uint64_t));
// The fields' storage holds a head and its trailers, with their marks: offsets into it fit.
static_assert(4 * kMaxHeadBytes < UINT32_MAX);

namespace {
/// Optional whitespace around a field value, which is no part of it.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/// mMethod of a message that began with a status line.
constexpr uint8_t kNoMethod = 0xFF;

/// The digits of a 64-bit chunk size.
constexpr uint8_t kMaxChunkSizeDigits = 16;

/// Equal but for the case of ASCII letters: field names and tokens need no locale.
bool equalsFolded(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

/// Whether an Upgrade value lists the WebSocket protocol: "websocket" in any case, with or without
/// a version, among any others.
bool namesWebSocket(const std::optional<std::string>& upgrade) {
    if (!upgrade) {
        return false;
    }
    std::string_view rest = *upgrade;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view token = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!token.empty() && isBlank(token.front())) {
            token.remove_prefix(1);
        }
        while (!token.empty() && isBlank(token.back())) {
            token.remove_suffix(1);
        }
        if (equalsFolded(token.substr(0, token.find('/')), "websocket")) {
            return true;
        }
    }
    return false;
}

/// The separators a piece of a field may bring with it: the line end of the field before, and
/// this field's colon and line end. Room for them keeps every growth in makeRoom.
constexpr size_t kFieldMarks = 3;

/// Makes room for `more` bytes. Past what a parser retains and a connection's floor, the storage
/// jumps to a mapped allocation: unmapped whole once freed, where a heap would keep what a burst
/// of large heads took after their clients are gone. Below, it stays in the heap: a head refused
/// for the budget there is freed at once, where thousands of small mappings would wait for the
/// releaser's pace.
void makeRoom(std::string& storage, size_t more) {
    const size_t needed = storage.size() + more;
    if (needed > storage.capacity() && needed > kRetainedParserBytes + kMemoryFloor &&
        storage.capacity() < kMappedAllocation) {
        storage.reserve(std::max(needed, kMappedAllocation));
    }
}

/// Empties `storage`; what was mapped is unmapped apart from the workers.
/// What `storage` holds past what a parser keeps anyway: its bytes, or the pages of a mapped
/// allocation that were written.
size_t beyondRetained(const std::string& storage) {
    return storage.capacity() > kRetainedParserBytes ? storage.size() : 0;
}

void giveBack(std::string& storage) {
    if (storage.capacity() < kMappedAllocation) {
        std::string().swap(storage);
        return;
    }
    MemoryReleaser::instance().release(std::move(storage));
    storage = std::string();
}

llhttp_t& engineIn(std::byte* state) { return *std::launder(reinterpret_cast<llhttp_t*>(state)); }
} // namespace

/// What llhttp calls, and the calls into it.
struct HTTPParser::Callbacks {
    static HTTPParser& of(llhttp_t* parser) { return *static_cast<HTTPParser*>(parser->data); }

    static void init(HTTPParser& self) {
        llhttp_t* parser = new (self.mState) llhttp_t{};
        llhttp_init(parser, HTTP_BOTH, &kSettings);
        // Whether a connection is kept is the server's own verdict: the parser must not refuse
        // what follows a message it would have closed after (one with "Proxy-Connection: close").
        llhttp_set_lenient_keep_alive(parser, 1);
        parser->data = &self;
    }

    struct Run {
        size_t consumed;
        bool failed;
    };

    /// Parses `length` bytes, or up to the pause one of the callbacks asked for.
    static Run run(llhttp_t& parser, const char* data, size_t length) {
        if (llhttp_get_errno(&parser) == HPE_PAUSED) {
            llhttp_resume(&parser);
        }
        const llhttp_errno_t error = llhttp_execute(&parser, data, length);
        if (error == HPE_OK) {
            return {length, false};
        }
        if (error == HPE_PAUSED) {
            return {static_cast<size_t>(llhttp_get_error_pos(&parser) - data), false};
        }
        return {length, true};
    }

    static int onMessageBegin(llhttp_t* parser);
    static int onUrl(llhttp_t* parser, const char* at, size_t length);
    static int onHeaderField(llhttp_t* parser, const char* at, size_t length);
    static int onHeaderValue(llhttp_t* parser, const char* at, size_t length);
    static int onHeadersComplete(llhttp_t* parser);
    /// A request that is no WebSocket upgrade is a plain one.
    [[gnu::cold]] static void keepOnlyWebSocketUpgrade(HTTPParser& self, llhttp_t& parser);
    /// After a head with a body to come: its limit, 100 Continue, the first chunk size.
    [[gnu::cold]] static int bodyAhead(HTTPParser& self, llhttp_t& parser);
    static int onChunkHeader(llhttp_t* parser);
    static int onChunkComplete(llhttp_t* parser);
    static int onBody(llhttp_t* parser, const char* at, size_t length);
    static int onMessageComplete(llhttp_t* parser);

    static const llhttp_settings_t kSettings;
};

const llhttp_settings_t HTTPParser::Callbacks::kSettings = [] {
    llhttp_settings_t settings{};
    settings.on_message_begin = &Callbacks::onMessageBegin;
    settings.on_url = &Callbacks::onUrl;
    settings.on_header_field = &Callbacks::onHeaderField;
    settings.on_header_value = &Callbacks::onHeaderValue;
    settings.on_headers_complete = &Callbacks::onHeadersComplete;
    settings.on_chunk_header = &Callbacks::onChunkHeader;
    settings.on_chunk_complete = &Callbacks::onChunkComplete;
    settings.on_body = &Callbacks::onBody;
    settings.on_message_complete = &Callbacks::onMessageComplete;
    return settings;
}();

HTTPParser::HTTPParser() { Callbacks::init(*this); }

HTTPParser::Progress HTTPParser::tryParse(const char* data, size_t length) {
    if (mBodyTooLarge) [[unlikely]] {
        // The rest of the refused body lies ahead: the stream cannot be read as messages again.
        mRejection = Rejection::Malformed;
    }
    mCompleted = false;
    mCallStart = data;
    size_t used = 0;
    while (mRejection == Rejection::None && !mCompleted && used < length) {
        // While a head is read the C parser gets no more than the head may still take, so no
        // head passes the limit, however the reads split it.
        const bool inHead = !mInMessage || mReadingHeaders || mReadingTrailers;
        size_t span = length - used;
        if (inHead) {
            if (!mInMessage) {
                mHeadBytes = 0;
            }
            if (mHeadBytes == kMaxHeadBytes) {
                mRejection = Rejection::HeadTooLarge;
                break;
            }
            span = std::min(span, kMaxHeadBytes - mHeadBytes);
        }
        if (mAtChunkSize && !countChunkDigits(data + used, span)) [[unlikely]] {
            mRejection = Rejection::Malformed;
            break;
        }
        const bool inTrailers = mReadingTrailers;
        const Callbacks::Run run = Callbacks::run(engineIn(mState), data + used, span);
        used += run.consumed;
        if (mReadingTrailers && !inTrailers) {
            // The run stopped where the trailers begin.
            mHeadBytes = 0;
        } else if (inHead) {
            mHeadBytes += static_cast<uint32_t>(run.consumed);
        }
        if (run.failed) {
            mRejection = Rejection::Malformed;
        } else if (!charge()) {
            mRejection = Rejection::NoRoom;
        }
    }
    if (mRejection != Rejection::None) {
        mContinueDue = false;
        return {used, Status::Rejected};
    }
    if (mCompleted) {
        return {used, Status::Complete};
    }
    noteEnd(data, length);
    return {used, Status::NeedMore};
}

int HTTPParser::endTooLarge() {
    mBodyTooLarge = true;
    mContinueDue = false;
    mAtChunkSize = false;
    mInMessage = false;
    mCompleted = true;
    return HPE_PAUSED;
}

bool HTTPParser::countChunkDigits(const char* data, size_t length) {
    // The C parser takes any number of leading zeros; a parser that stops at the width of its
    // number would read the size, and the message behind it, otherwise.
    for (size_t i = 0; i < length; ++i) {
        if (!isHexDigit(data[i])) {
            mAtChunkSize = false;
            return true;
        }
        if (++mChunkDigits > kMaxChunkSizeDigits) {
            return false;
        }
    }
    return true;
}

bool HTTPParser::takeContinue() {
    const bool due = mContinueDue;
    mContinueDue = false;
    return due;
}

const std::string& HTTPParser::getBody() const {
    static const std::string kNone;
    return mBody ? *mBody : kNone;
}

std::string_view HTTPParser::getMethod() const {
    return mMethod == kNoMethod ? std::string_view()
                                : llhttp_method_name(static_cast<llhttp_method_t>(mMethod));
}

std::string_view HTTPParser::getQuery() const {
    const size_t fragment = mUrl.find('#');
    const size_t mark = mUrl.find('?');
    if (mark == std::string::npos || mark > fragment) {
        return {};
    }
    const size_t end = fragment == std::string::npos ? mUrl.size() : fragment;
    return std::string_view(mUrl).substr(mark + 1, end - mark - 1);
}

std::vector<std::pair<std::string_view, std::string_view>> HTTPParser::getHeaders() const {
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    const std::string_view head = std::string_view(mFields).substr(0, mHeadEnd);
    for (size_t line = 0; line < head.size();) {
        const size_t colon = head.find(':', line);
        const size_t lineEnd = head.find('\n', colon);
        fields.emplace_back(head.substr(line, colon - line),
                            head.substr(colon + 1, lineEnd - colon - 1));
        line = lineEnd + 1;
    }
    return fields;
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

void HTTPParser::endName() {
    const std::string_view name = std::string_view(mFields).substr(mNameStart);
    // By length first: every field's name is looked at.
    if (name.size() == 17) {
        mTransferCoded = mTransferCoded || equalsFolded(name, "Transfer-Encoding");
    } else if (name.size() == 4 && mReadingHeaders && equalsFolded(name, "Host")) {
        // Two hosts are two targets: a front end may route by either (RFC 9112 3.2).
        mSecondHost = mHostSeen;
        mHostSeen = true;
    }
    mFields.push_back(':');
}

void HTTPParser::endField() {
    if (!mFieldOpen) {
        return;
    }
    if (!mInValue) {
        endName();
    }
    // The C parser drops the blanks before a value but passes those after it, at times as a piece
    // of their own: only here are they known to be trailing. The colon stops the loop.
    while (isBlank(mFields.back())) {
        mFields.pop_back();
    }
    mFields.push_back('\n');
    mFieldOpen = false;
    mInValue = false;
}

bool HTTPParser::foldBefore(const char* at) const {
    // A value piece that follows a line end and blanks continues a folded line: the C parser
    // joins it to the value, where a front end may read it as a line of its own.
    const char* p = at;
    while (p != mCallStart && isBlank(p[-1])) {
        --p;
    }
    return p == mCallStart ? mFoldAtStart : p[-1] == '\n';
}

void HTTPParser::noteEnd(const char* data, size_t length) {
    const char* p = data + length;
    while (p != data && isBlank(p[-1])) {
        --p;
    }
    // Bytes of blanks only change nothing: the line end, or its absence, lies before them.
    if (p != data) {
        mFoldAtStart = p[-1] == '\n';
    }
}

HTTPParser::~HTTPParser() {
    setAccount(nullptr);
    giveBack(mUrl);
    giveBack(mPath);
    giveBack(mFields);
    if (mBody) {
        giveBack(*mBody);
    }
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
    if (mBody && mBody->capacity() > kRetainedParserBytes) {
        giveBack(*mBody);
        mBody.reset();
    }
    charge();
}

void HTTPParser::setAccount(MemoryAccount* account) {
    if (mAccount != nullptr) {
        mAccount->shrink(mCharged);
    }
    mCharged = 0;
    mAccount = account;
    charge();
}

bool HTTPParser::charge() {
    if (mAccount == nullptr) {
        return true;
    }
    const size_t held = beyondRetained(mUrl) + beyondRetained(mPath) + beyondRetained(mFields) +
                        (mBody ? beyondRetained(*mBody) : 0);
    if (held > mCharged && !mAccount->tryGrow(held - mCharged)) {
        return false;
    }
    if (held < mCharged) {
        mAccount->shrink(mCharged - held);
    }
    mCharged = static_cast<uint32_t>(held);
    return true;
}

bool HTTPParser::extractPath(bool connect) {
    if (mUrl.empty()) {
        // A message that began with a status line has no target.
        return true;
    }
    std::string_view path;
    switch (RequestTarget::split(mUrl, connect, path)) {
    case RequestTarget::Form::Invalid:
        return false;
    case RequestTarget::Form::WithoutPath:
        logLine("\n\n*** failed to parse PATH in URL " + mUrl + " ***\n");
        return false;
    case RequestTarget::Form::WithPath:
        break;
    }
    makeRoom(mPath, path.size());
    mPath.assign(path);
    return true;
}

int HTTPParser::Callbacks::onMessageBegin(llhttp_t* parser) {
    HTTPParser* self = &of(parser);
    self->mUrl.clear();
    self->mPath.clear();
    self->mFields.clear();
    if (self->mBody) {
        self->mBody->clear();
    }
    self->mBodyKept = 0;
    self->mBodyTooLarge = false;
    self->mMethod = kNoMethod;
    self->mHeadEnd = 0;
    self->mFieldOpen = false;
    self->mInValue = false;
    self->mKeepAlive = false;
    self->mUpgrade = false;
    self->mHeadRequest = false;
    self->mTransferCoded = false;
    self->mHostSeen = false;
    self->mSecondHost = false;
    self->mAtChunkSize = false;
    self->mContinueDue = false;
    self->mReadingHeaders = true;
    self->mReadingTrailers = false;
    self->mInMessage = true;
    return 0;
}

int HTTPParser::Callbacks::onUrl(llhttp_t* parser, const char* at, size_t length) {
    HTTPParser* self = &of(parser);
    makeRoom(self->mUrl, length);
    self->mUrl.append(at, length);
    return 0;
}

int HTTPParser::Callbacks::onHeaderField(llhttp_t* parser, const char* at, size_t length) {
    HTTPParser* self = &of(parser);
    makeRoom(self->mFields, length + kFieldMarks);
    if (self->mInValue) {
        self->endField();
    }
    if (!self->mFieldOpen) {
        if (length == 0) {
            // A colon where a name begins: the C parser takes ": v" as a field without a name.
            return -1;
        }
        self->mNameStart = static_cast<uint32_t>(self->mFields.size());
        self->mFieldOpen = true;
    }
    self->mFields.append(at, length);
    return 0;
}

int HTTPParser::Callbacks::onHeaderValue(llhttp_t* parser, const char* at, size_t length) {
    HTTPParser* self = &of(parser);
    if (length != 0 && self->foldBefore(at)) {
        return -1;
    }
    makeRoom(self->mFields, length + kFieldMarks);
    if (!self->mInValue) {
        self->endName();
        self->mInValue = true;
    }
    self->mFields.append(at, length);
    return 0;
}

int HTTPParser::Callbacks::onHeadersComplete(llhttp_t* parser) {
    HTTPParser* self = &of(parser);
    // Trailers after a chunked body come as fields again: they start a field of their own.
    self->endField();
    self->mHeadEnd = static_cast<uint32_t>(self->mFields.size());
    self->mReadingHeaders = false;
    // llhttp frames a request by a Transfer-Encoding only when it names a coding, and takes the
    // HTTP/1.0 one at its word: a front end may frame either by the Content-Length, or by none.
    if (self->mTransferCoded && parser->type == HTTP_REQUEST &&
        ((parser->flags & F_CHUNKED) == 0 || (parser->flags & F_CONTENT_LENGTH) != 0 ||
         parser->http_minor == 0)) {
        return -1;
    }
    if (self->mSecondHost || !self->extractPath(parser->method == HTTP_CONNECT)) {
        return -1;
    }
    if (parser->upgrade != 0 && parser->type == HTTP_REQUEST) [[unlikely]] {
        keepOnlyWebSocketUpgrade(*self, *parser);
    }
    self->mKeepAlive = self->getHeader("Connection") == "Keep-Alive";
    const bool request = parser->type == HTTP_REQUEST;
    self->mHeadRequest = request && parser->method == HTTP_HEAD;
    if (request) {
        self->mMethod = parser->method;
    }
    // content_length is zero when the head gave none; a GET pays for nothing below.
    if ((parser->flags & F_CHUNKED) != 0 || parser->content_length > 0) [[unlikely]] {
        return bodyAhead(*self, *parser);
    }
    return 0;
}

void HTTPParser::Callbacks::keepOnlyWebSocketUpgrade(HTTPParser& self, llhttp_t& parser) {
    if (!namesWebSocket(self.getHeader("Upgrade"))) {
        // Only WebSocket switches protocols here. Any other upgrade (h2c, TLS) is served as
        // the plain request it also is, which RFC 9110 7.8 allows: Java's HttpClient and curl
        // --http2 ask for h2c on every request and would otherwise wait for good.
        parser.upgrade = 0;
    }
}

int HTTPParser::Callbacks::bodyAhead(HTTPParser& self, llhttp_t& parser) {
    const bool request = parser.type == HTTP_REQUEST;
    const bool chunked = (parser.flags & F_CHUNKED) != 0;
    if (request && self.mBodyLimit != nullptr) {
        self.mBodyKept = self.mBodyLimit(self);
        if (self.mBodyKept != 0 && !chunked && parser.content_length > self.mBodyKept) {
            // Refused by its declared length, before a byte of it is read, and without the
            // 100 Continue that would ask the client to send it.
            return self.endTooLarge();
        }
    }
    if (request && parser.http_major == 1 && parser.http_minor >= 1) {
        const auto expect = self.getHeader("Expect");
        self.mContinueDue = expect && equalsFolded(*expect, "100-continue");
    }
    if (chunked) {
        // The first chunk-size line comes next: the pause lets tryParse count its digits.
        self.startChunkSize();
        return HPE_PAUSED;
    }
    return 0;
}

int HTTPParser::Callbacks::onMessageComplete(llhttp_t* parser) {
    HTTPParser* self = &of(parser);
    self->endField();
    self->mUpgrade = parser->upgrade != 0;
    self->mInMessage = false;
    self->mReadingTrailers = false;
    self->mAtChunkSize = false;
    self->mCompleted = true;
    // The body is all here: the client did not wait for leave to send it.
    self->mContinueDue = false;
    // One message per call: the caller handles it before the next one is parsed.
    return HPE_PAUSED;
}

int HTTPParser::Callbacks::onBody(llhttp_t* parser, const char* at, size_t length) {
    HTTPParser& self = of(parser);
    if (self.mBodyKept == 0) {
        return 0;
    }
    if (!self.mBody) {
        self.mBody = std::make_unique<std::string>();
    }
    std::string& body = *self.mBody;
    if (length > self.mBodyKept - body.size()) {
        // Chunks past the limit: the message ends here, and the rest is never read.
        return self.endTooLarge();
    }
    makeRoom(body, length);
    body.append(at, length);
    return 0;
}

int HTTPParser::Callbacks::onChunkComplete(llhttp_t* parser) {
    HTTPParser& self = of(parser);
    if (self.mReadingTrailers) {
        // The last chunk and its trailers: the message ends here.
        return 0;
    }
    self.startChunkSize();
    return HPE_PAUSED;
}

int HTTPParser::Callbacks::onChunkHeader(llhttp_t* parser) {
    if (parser->content_length != 0) {
        return 0;
    }
    // The last chunk: trailer fields may follow, a head of their own under the same limit. The
    // pause lets tryParse hand them over within it.
    of(parser).mReadingTrailers = true;
    return HPE_PAUSED;
}

} // namespace net
