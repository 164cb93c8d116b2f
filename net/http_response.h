#pragma once

#include <map>
#include <string>

namespace net {

/// An HTTP response as the server builds it: status, ordered header map and body.
class HttpResponse {
public:
    enum class HTTP_RESPONSE_STATUS {
        NONE = 0,
        OK = 200,
    };

    /// Sets the status code; the status line always reads "OK".
    void setStatus(HTTP_RESPONSE_STATUS status);
    /// Sets the "Content-Type" header.
    void setContentType(const std::string& contentType);
    /// Inserts the header or replaces its value.
    void addHeadValue(const std::string& name, const std::string& value);
    /// Stores the body and sets "Content-Length" to its size.
    void setBody(std::string body);

    /// The whole response on the wire: status line, headers in byte order, blank line, body.
    std::string getResult() const;
    /// Appends the wire form without the body to `out`: what precedes the body on the wire.
    void appendHead(std::string& out) const;

    HTTP_RESPONSE_STATUS mStatus = HTTP_RESPONSE_STATUS::OK;
    /// std::string compares as unsigned bytes, so iteration is in byte order of the names.
    std::map<std::string, std::string> mHeadField;
    std::string mBody;
};

} // namespace net
