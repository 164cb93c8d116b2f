#pragma once

#include "net/limits.h"
#include "net/memory/memory_account.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

/// Incremental HTTP/1.x message parser over llhttp. Reads requests and, in the same mode, messages
/// that begin with a status line. Delivers one message at a time; a message's fields and body stay
/// readable until the next message begins. A body is read and dropped, unless the body limit asked
/// at the end of its head keeps it.
///
/// Refuses what a parser in front of it could frame differently: whitespace before a field's
/// colon, an empty field name, a folded line, a bare CR or LF, a Content-Length that is not one
/// number, comes twice or with Transfer-Encoding, a request's Transfer-Encoding other than one
/// final chunked, a chunk size of more than 16 hex digits, a second Host field, a head past
/// kMaxHeadBytes, and a head whose storage the account refuses.
class HTTPParser {
public:
    enum class Status {
        NeedMore, ///< every byte was taken; the message is not complete yet
        Complete, ///< a message ended within the bytes taken
        Rejected, ///< the input is not HTTP; nothing more can be parsed
    };

    /// Why the input was rejected, which decides the answer the client gets.
    enum class Rejection {
        None,
        Malformed,    ///< not HTTP/1.x, or a shape another parser could read differently
        HeadTooLarge, ///< a head, or a chunked body's trailers, past kMaxHeadBytes
        NoRoom,       ///< the account refused the head's storage
    };

    struct Progress {
        size_t consumed;
        Status status;
    };

    /// How much of a request's body to keep, asked once its head is parsed and a body is to come:
    /// 0 reads and drops it; more keeps up to that many bytes, and a body that passes them ends
    /// the message there, unread (bodyTooLarge). A plain function: every idle connection holds
    /// one.
    using BodyLimit = size_t (*)(const HTTPParser&);

    HTTPParser();
    /// A large message's storage is freed off the calling thread.
    ~HTTPParser();
    HTTPParser(const HTTPParser&) = delete;
    HTTPParser& operator=(const HTTPParser&) = delete;

    /// Takes the next bytes of the stream (never zero of them: the C parser reads an empty call
    /// as the end of the stream). Stops right after a completed message.
    Progress tryParse(const char* data, size_t length);

    /// The path component of the target: no query or fragment, not decoded; empty for a message
    /// that began with a status line.
    const std::string& getPath() const { return mPath; }
    /// The request target as it arrived.
    const std::string& getUrl() const { return mUrl; }
    /// The request's method ("GET", "POST", ...); empty for a message that began with a status
    /// line.
    std::string_view getMethod() const;
    /// The query of the target, after its "?" and before any "#", not decoded; empty for none.
    std::string_view getQuery() const;
    /// The head's fields as they came, each name with its value (no blanks around it), a name
    /// that repeats as fields of its own; valid until the next message begins.
    std::vector<std::pair<std::string_view, std::string_view>> getHeaders() const;
    /// The body kept under the body limit; empty when it was dropped.
    const std::string& getBody() const;
    /// True when the body passed the limit: the message was delivered at that point, the rest of
    /// the body unread, and nothing more can be parsed from this stream.
    bool bodyTooLarge() const { return mBodyTooLarge; }
    /// The value of the head's field `name`, the name matched in any case, without the spaces and
    /// tabs around it; the values of a name that occurs more than once are joined with nothing
    /// between them.
    std::optional<std::string> getHeader(std::string_view name) const;
    /// The same for the trailer fields that may follow a chunked body.
    std::optional<std::string> getTrailer(std::string_view name) const;
    /// True exactly when the head's "Connection" value is "Keep-Alive", case and all.
    bool isKeepAlive() const { return mKeepAlive; }
    /// True when the request asks to switch to WebSocket: "Connection: upgrade" with an Upgrade
    /// value that names websocket. Any other upgrade is a plain request.
    bool isUpgrade() const { return mUpgrade; }
    /// True for a HEAD request: its response carries the head of a GET's and no body.
    bool isHeadRequest() const { return mHeadRequest; }
    /// True between the first byte of a message and the end of its headers.
    bool isReadingHeaders() const { return mReadingHeaders; }
    /// True between the first byte of a message and its end.
    bool isInMessage() const { return mInMessage; }
    /// True once for a request whose client waits for "100 Continue" before it sends the body:
    /// HTTP/1.1, "Expect: 100-continue" (in any case), and a body still to come after the head
    /// just parsed that the body limit does not refuse. False from then on, and after a
    /// rejection.
    bool takeContinue();
    /// Why the last tryParse rejected its input; None while nothing was rejected.
    Rejection rejection() const { return mRejection; }

    /// Gives back what a large message's fields and body took, once the message has been
    /// handled; what was mapped is unmapped off the calling thread.
    void releaseMemory();
    /// Asked for each request's body to come; none drops every body.
    void setBodyLimit(BodyLimit limit) { mBodyLimit = limit; }
    /// Where the storage past what a parser keeps anyway is charged; none, or one that outlives
    /// the parser. Setting another gives back what the last one was charged.
    void setAccount(MemoryAccount* account);

private:
    struct Callbacks;
    friend struct Callbacks;

    void endName();
    void endField();
    bool foldBefore(const char* at) const;
    void noteEnd(const char* data, size_t length);
    void startChunkSize() {
        mAtChunkSize = true;
        mChunkDigits = 0;
    }
    /// Ends the message where its body passed the limit; what llhttp's callback returns then.
    [[gnu::cold]] int endTooLarge();
    /// Counts the chunk-size digits at the start of `data`; false past 16 of them.
    [[gnu::cold]] bool countChunkDigits(const char* data, size_t length);
    std::optional<std::string> lookup(std::string_view name, size_t begin, size_t end) const;
    bool extractPath(bool connect);
    /// Charges the account what the storage holds now; false when it refused the growth.
    bool charge();

    /// llhttp's state, placed here so that its header stays out of this one.
    alignas(std::uint64_t) std::byte mState[kParserStateBytes];
    std::string mUrl;
    std::string mPath;
    /// Every field as "name:value\n", head first, then trailers: a field name cannot hold a
    /// colon and a value no line end, so the bytes need no other structure. Appending keeps the
    /// cost linear in the size of the head; lookups scan it once.
    std::string mFields;
    /// Made with the first body kept: most connections never keep one.
    std::unique_ptr<std::string> mBody;
    BodyLimit mBodyLimit = nullptr;
    /// What the body limit said for the message being read; 0 while bodies are dropped.
    size_t mBodyKept = 0;
    MemoryAccount* mAccount = nullptr;
    Rejection mRejection = Rejection::None;
    /// Where the bytes of the running tryParse call begin: a value's first piece is looked at
    /// back to here for the line end that would make it a folded line.
    const char* mCallStart = nullptr;
    // Offsets and counts within one head, which kMaxHeadBytes keeps far below 4 GiB, and flags
    // of a bit each: every idle connection holds a parser.
    uint32_t mHeadEnd = 0;   ///< where the head's fields end and the trailers begin
    uint32_t mNameStart = 0; ///< where the name of the field being read begins
    uint32_t mHeadBytes = 0; ///< bytes taken of the head, or of the trailers, being read
    uint32_t mCharged = 0;   ///< what the account was charged for the storage
    /// Hex digits of the chunk size being read, leading zeros included.
    uint8_t mChunkDigits = 0;
    /// llhttp's method of the request, or 0xFF for a message that began with a status line.
    uint8_t mMethod = 0xFF;
    /// The bytes before this call ended in a line end and blanks: a value that starts this call
    /// continues a folded line.
    bool mFoldAtStart : 1 = false;
    bool mFieldOpen : 1 = false;
    bool mInValue : 1 = false;
    bool mKeepAlive : 1 = false;
    bool mUpgrade : 1 = false;
    bool mHeadRequest : 1 = false;
    bool mTransferCoded : 1 = false; ///< the head has a Transfer-Encoding field
    bool mHostSeen : 1 = false;      ///< the head has a Host field
    bool mSecondHost : 1 = false;
    /// The next bytes begin a chunk-size line, whose digits tryParse counts itself.
    bool mAtChunkSize : 1 = false;
    bool mReadingHeaders : 1 = false;
    bool mReadingTrailers : 1 = false;
    bool mInMessage : 1 = false;
    bool mCompleted : 1 = false;
    bool mContinueDue : 1 = false;
    bool mBodyTooLarge : 1 = false;
};

} // namespace net
