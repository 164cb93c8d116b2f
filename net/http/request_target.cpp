/*
 * Lets http-parser check a request target and locate its path, which is returned as a view into
 * the caller's bytes and left untouched unless the result is WithPath.
 */
#include "net/http/request_target.h"

#include <http_parser.h>

namespace net {

RequestTarget::Form RequestTarget::split(std::string_view target, bool connect,
                                         std::string_view& path) {
    http_parser_url url;
    http_parser_url_init(&url);
    if (http_parser_parse_url(target.data(), target.size(), connect ? 1 : 0, &url) != 0) {
        return Form::Invalid;
    }
    if ((url.field_set & (1u << UF_PATH)) == 0) {
        return Form::WithoutPath;
    }
    path = target.substr(url.field_data[UF_PATH].off, url.field_data[UF_PATH].len);
    return Form::WithPath;
}

} // namespace net
