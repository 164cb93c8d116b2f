#pragma once

#include <map>
#include <string>

/// The Content-Type of the common web files by extension (lower case, without the dot), as
/// nginx's mime.types maps them, with "; charset=utf-8" on text: a site turns them on with
/// `Application::content_types = web_content_types();` and may add or change entries.
std::map<std::string, std::string, std::less<>> web_content_types();
