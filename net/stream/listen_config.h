/*
 * Carries a bind address as plain values; setAddr replaces all three together.
 */
#pragma once

#include <string>

namespace net {

/// Where a listener binds.
class BuildListenConfig {
public:
    void setAddr(bool ipv6, std::string ip, int port) {
        mIpv6 = ipv6;
        mIp = std::move(ip);
        mPort = port;
    }

    bool useIpv6() const { return mIpv6; }
    const std::string& ip() const { return mIp; }
    int port() const { return mPort; }

private:
    bool mIpv6 = false;
    std::string mIp = "0.0.0.0";
    // Binding to port 0 lets the kernel pick a free one.
    int mPort = 0;
};

} // namespace net
