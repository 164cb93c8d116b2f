/*
 * Prints a string view to stderr, bounded by its length.
 */
#include "net/loop/log.h"

#include <cstdio>

namespace net {

void logLine(std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

} // namespace net
