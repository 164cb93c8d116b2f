#pragma once

#include "net/http_session.h"

namespace net {

/// The callbacks that a session-entry function installs on a new HTTP session.
class HttpSessionHandlers {
public:
    void setHttpCallback(HttpSession::HttpParserCallback callback) { mHttp = std::move(callback); }
    void setWSCallback(HttpSession::WsCallback callback) { mWs = std::move(callback); }

    const HttpSession::HttpParserCallback& httpCallback() const { return mHttp; }
    const HttpSession::WsCallback& wsCallback() const { return mWs; }

private:
    HttpSession::HttpParserCallback mHttp;
    HttpSession::WsCallback mWs;
};

} // namespace net
