#pragma once

#include <string_view>

namespace net {

/// Splits the path off a request target with http-parser's URL reader: the origin, absolute,
/// authority and asterisk forms, each checked byte for byte.
class RequestTarget {
public:
    enum class Form {
        Invalid,     ///< not a request target
        WithoutPath, ///< a target, but one without a path (as "http://host", or CONNECT's)
        WithPath,    ///< a target with a path
    };

    /// Reads `target`, in the authority form when `connect`; for a target with a path, `path`
    /// becomes that path: no query or fragment, not decoded.
    static Form split(std::string_view target, bool connect, std::string_view& path);
};

} // namespace net
