#pragma once

#include <http_parser.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

/// Incremental HTTP/1.x message parser over http-parser. Reads requests and, in the same mode,
/// messages that begin with a status line. Delivers one message at a time; a message's fields stay
/// readable until the next message begins. Bodies are read and dropped.
class HTTPParser {
public:
    enum class Status {
        NeedMore, ///< every byte was taken; the message is not complete yet
        Complete, ///< a message ended within the bytes taken
        Rejected, ///< the input is not HTTP; nothing more can be parsed
    };

    struct Progress {
        size_t consumed;
        Status status;
    };

    HTTPParser();
    HTTPParser(const HTTPParser&) = delete;
    HTTPParser& operator=(const HTTPParser&) = delete;

    /// Takes the next bytes of the stream (never zero of them: http-parser reads an empty call as
    /// the end of the stream). Stops right after a completed message.
    Progress tryParse(const char* data, size_t length);

    /// The path component of the target: no query or fragment, not decoded; empty for a message
    /// that began with a status line.
    const std::string& getPath() const { return mPath; }
    /// The request target as it arrived.
    const std::string& getUrl() const { return mUrl; }
    /// The value of the header named exactly `name`, or nullptr. Repeated headers are joined.
    const std::string* getHeader(std::string_view name) const;
    /// True exactly when the "Connection" header's whole value is "Keep-Alive".
    bool isKeepAlive() const { return mKeepAlive; }
    /// True when the message asks to switch protocols (an Upgrade request).
    bool isUpgrade() const { return mUpgrade; }
    /// True between the first byte of a message and the end of its headers.
    bool isReadingHeaders() const { return mReadingHeaders; }
    /// True between the first byte of a message and its end.
    bool isInMessage() const { return mInMessage; }

private:
    static int onMessageBegin(http_parser* parser);
    static int onUrl(http_parser* parser, const char* at, size_t length);
    static int onHeaderField(http_parser* parser, const char* at, size_t length);
    static int onHeaderValue(http_parser* parser, const char* at, size_t length);
    static int onHeadersComplete(http_parser* parser);
    static int onMessageComplete(http_parser* parser);
    static const http_parser_settings kSettings;

    void commitHeader();
    bool extractPath();

    http_parser mParser;
    std::string mUrl;
    std::string mPath;
    // Slots are reused across messages, so steady traffic allocates nothing here.
    std::vector<std::pair<std::string, std::string>> mHeaders;
    size_t mHeaderCount = 0;
    std::string mField;
    std::string mValue;
    bool mInValue = false;
    bool mKeepAlive = false;
    bool mUpgrade = false;
    bool mReadingHeaders = false;
    bool mInMessage = false;
    bool mCompleted = false;
};

} // namespace net
