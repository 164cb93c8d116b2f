#pragma once

// What the site answers, byte for byte, for every test that checks a response.

#include <string>

namespace test {

/// The site's page, for "/" and under "/asd": 185 bytes.
inline const std::string kSitePage =
    "<html><script>var blocked = false; document.addEventListener(\"visibilitychange\", "
    "function() { if (!blocked && document.hidden) {blocked = true;alert('Blocked once');}});"
    "</script></html>";

/// The page for a path that selects nothing.
inline const std::string kNotFoundPage = "<html>404 :(</html>";

/// The answer to a request the parser rejects, after which the server ends the connection.
inline const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n";

/// The whole response carrying `body`, for a request whose keep-alive verdict is `keepAlive`.
inline std::string responseFor(const std::string& body, bool keepAlive) {
    return std::string("HTTP/1.1 200 OK\r\nConnection: ") + (keepAlive ? "Keep-Alive" : "Close") +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace test
