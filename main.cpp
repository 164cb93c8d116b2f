#include "framework/file_cache.h"
#include "framework/http_server.h"
#include "net/limits.h"
#include "orvane_application.h"

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace {
/// Served directory, relative to the working directory.
constexpr const char* kWebRoot = "./www";
/// Listening port, on every IPv4 address.
constexpr int kPort = 8080;
/// How long the tear-down after a key press may take. A worker blocked on a standard output that
/// nobody reads (a full pipe, a paused terminal) can never be joined; the process ends anyway.
constexpr auto kTearDownLimit = std::chrono::seconds(3);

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
    // Fixed, because the allocator otherwise raises it after each large free, and a burst of large
    // queues or heads would then be carved from its heaps and stay there after the clients are
    // gone.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(net::kMappedAllocation));

    auto* fileCache = new FileCache();
    fileCache->wwwroot = kWebRoot;
    fileCache->refresh();

    auto* application = new OrvaneApplication();
    application->setup_routes();

    auto* server = new HTTPServer();
    server->port = kPort;
    try {
        server->initialize();
    } catch (const ServerStartError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        delete server;
        delete application;
        delete fileCache;
        return 1;
    }
    server->main_loop();

    std::promise<void> tornDown;
    std::thread watchdog([done = tornDown.get_future()] {
        if (done.wait_for(kTearDownLimit) == std::future_status::timeout) {
            std::_Exit(0);
        }
    });
    delete server;
    delete application;
    delete fileCache;
    tornDown.set_value();
    watchdog.join();
    return 0;
}
