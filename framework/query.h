#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// The form encoding of queries and of application/x-www-form-urlencoded bodies, decoded for a
/// handler. Paths are never decoded by the framework; these only read what a handler asks for.

/// `text` with each "%XY" replaced by the byte it stands for and, with `plusIsSpace` (as in queries
/// and forms), each "+" by a space. A "%" without two hex digits after it stays as it is.
std::string url_decode(std::string_view text, bool plusIsSpace = true);

/// The "name=value" pairs of a query or a form body, split at each "&" and decoded, in their
/// order; a name may repeat. A pair without "=" has an empty value; empty pairs are skipped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
