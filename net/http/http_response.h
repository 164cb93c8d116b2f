#pragma once

#include "net/stream/file_handle.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace net {

/// An HTTP response as the server builds it: status, header fields in byte order of their names
/// (a name may repeat) and body. The body is bytes of its own, or bytes shared with a cache, or a
/// range of an open file, which the connection sends from the file itself.
class HttpResponse {
public:
    enum class HTTP_RESPONSE_STATUS {
        NONE = 0,
        OK = 200,
    };

    /// The first `size` bytes of an open file.
    struct FileBody {
        std::shared_ptr<const FileHandle> file;
        uint64_t size = 0;
    };

    /// The body in the one form that was set last.
    struct Body {
        std::string bytes;
        std::shared_ptr<const std::string> shared;
        FileBody file;
    };

    /// Sets the status code to 200, or 0.
    void setStatus(HTTP_RESPONSE_STATUS status);
    /// Sets any status code (100 to 999); the status line carries its standard reason phrase
    /// (RFC 9110), or none for a code without one.
    void setStatus(int code);
    /// Sets the "Content-Type" header.
    void setContentType(const std::string& contentType);
    /// Inserts the header or replaces its value: every earlier field of the name goes.
    void addHeadValue(const std::string& name, const std::string& value);
    /// Adds a field of the name beside those already set (Set-Cookie, Vary): each goes out as a
    /// line of its own, in the order they were added.
    void appendHeadValue(const std::string& name, const std::string& value);
    /// Stores the body and sets "Content-Length" to its size. Each of the setBody forms and
    /// setFileBody replaces whatever body an earlier call set.
    void setBody(std::string body);
    /// A body shared with others and never changed, sent without a copy.
    void setBody(std::shared_ptr<const std::string> body);
    /// A body read from the file when it is sent.
    void setFileBody(std::shared_ptr<const FileHandle> file, uint64_t size);

    /// No answer can be given now (what it would carry exists but cannot be had): nothing is
    /// sent for it, and the connection ends after what it owes, so the client may try again.
    void abandon() { mAbandoned = true; }
    bool abandoned() const { return mAbandoned; }
    /// Whether the "Connection" header says exactly "Keep-Alive": the connection goes on after it.
    bool keepsConnection() const { return mKeepsConnection; }

    HTTP_RESPONSE_STATUS status() const { return static_cast<HTTP_RESPONSE_STATUS>(mStatus); }
    int statusCode() const { return mStatus; }
    /// Whether a body was set, or a Content-Length field.
    bool hasContentLength() const { return mHasContentLength; }
    /// False for the codes that never carry a body (1xx, 204, 304), which need no length.
    bool statusMayCarryBody() const {
        return !(mStatus >= 100 && mStatus < 200) && mStatus != 204 && mStatus != 304;
    }
    /// In byte order of the names; the fields of one name in the order they were added.
    const std::multimap<std::string, std::string>& headers() const { return mHeadField; }
    const Body& body() const { return mBody; }
    /// Hands the body over, to be queued without a copy.
    Body takeBody() && { return std::move(mBody); }

    /// The whole response on the wire: status line, headers in byte order, blank line, body.
    std::string getResult() const;
    /// Appends what precedes the body on the wire to `out`; with `bodyBytes`, the body of its own
    /// bytes too, so a small response is built with one allocation.
    void appendHead(std::string& out, bool bodyBytes = false) const;

private:
    void setContentLength(uint64_t length);

    int mStatus = 200;
    /// std::string compares as unsigned bytes, so iteration is in byte order of the names; a
    /// multimap keeps the fields of one name in insertion order.
    std::multimap<std::string, std::string> mHeadField;
    Body mBody;
    bool mAbandoned = false;
    /// Kept as the header is set, so the session's verdict costs no lookup per request.
    bool mKeepsConnection = false;
    bool mHasContentLength = false;
};

} // namespace net
