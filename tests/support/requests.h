#pragma once

// The requests tests send, written once: a GET and a WebSocket upgrade, with the RFC 6455
// sample key and the server's answer to it.

#include <string>
#include <string_view>

namespace test {

/// The header line that asks to keep the connection, as the server reads it.
inline constexpr std::string_view kKeepAlive = "Connection: Keep-Alive\r\n";

/// "`method` `target` HTTP/1.1", then `headers` (whole lines, each with its CRLF) and the blank
/// line. No Host unless given: the server reads none, and tests that count bytes want the
/// shortest request.
inline std::string request(std::string_view method, std::string_view target,
                           std::string_view headers = "") {
    std::string out;
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    return out.append(headers).append("\r\n");
}

inline std::string get(std::string_view target, std::string_view headers = "") {
    return request("GET", target, headers);
}

/// A GET that asks to keep the connection.
inline std::string keptGet(std::string_view target) { return get(target, std::string(kKeepAlive)); }

inline constexpr std::string_view kRfcKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view kRfcAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

/// The key line of the RFC sample, with its CRLF.
inline std::string rfcKeyHeader() { return "Sec-WebSocket-Key: " + std::string(kRfcKey) + "\r\n"; }

/// A WebSocket upgrade of `target` carrying `headers` (whole lines with their CRLF: the key,
/// or none, or a wrong one) beside the fields every upgrade has.
inline std::string upgradeRequest(std::string_view headers, std::string_view target = "/chat") {
    return get(target, "Upgrade: websocket\r\nConnection: Upgrade\r\n" + std::string(headers) +
                           "Sec-WebSocket-Version: 13\r\n");
}

/// An upgrade with the RFC sample key.
inline std::string rfcUpgradeRequest() { return upgradeRequest(rfcKeyHeader()); }

/// The server's whole answer to the RFC sample key.
inline std::string rfcHandshakeResponse() {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
           "Upgrade\r\nSec-WebSocket-Accept: " +
           std::string(kRfcAccept) + "\r\n\r\n";
}

} // namespace test
