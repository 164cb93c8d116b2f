#include "framework/file_cache.h"
#include "framework/http_server.h"
#include "net/common_exception.h"
#include "orvane_application.h"

#include <sys/resource.h>

#include <cstdio>

namespace {
/// Served directory, relative to the working directory.
constexpr const char* kWebRoot = "./www";
/// Listening port, on every IPv4 address.
constexpr int kPort = 8080;

/// Every connection costs a descriptor: allow as many as the hard limit does.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}
} // namespace

int main() {
    raiseDescriptorLimit();

    auto* fileCache = new FileCache();
    fileCache->wwwroot = kWebRoot;
    fileCache->refresh();

    auto* application = new OrvaneApplication();
    application->setup_routes();

    auto* server = new HTTPServer();
    server->port = kPort;
    int status = 0;
    try {
        server->initialize();
        server->main_loop();
    } catch (const net::CommonException& error) {
        std::fprintf(stderr, "%s\n", error.what());
        status = 1;
    }

    delete server;
    delete application;
    delete fileCache;
    return status;
}
