#pragma once

#include <string_view>

namespace net {

/// Writes one diagnostic line of the network layer to standard error.
void logLine(std::string_view line);

} // namespace net
