#pragma once

#include <stdexcept>
#include <string>

namespace net {

/// Thrown when the network layer cannot set up what it was asked to, such as a listener.
class CommonException : public std::runtime_error {
public:
    explicit CommonException(const std::string& what) : std::runtime_error(what) {}
};

} // namespace net
