#include "base/console.h"
#include "framework/file_cache.h"
#include "framework/http_server.h"
#include "net/loop/loop_backend.h"
#include "orvane_application.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace {
/// Served directory, relative to the working directory.
constexpr const char* kWebRoot = "./www";
/// Listening port, on every IPv4 address.
constexpr int kPort = 8080;
/// How long the tear-down after a key press may take. A worker blocked on a standard output that
/// nobody reads (a full pipe, a paused terminal) can never be joined; the process ends anyway.
constexpr auto kTearDownLimit = std::chrono::seconds(3);

/// How many of the files no client can ask for the start-up line names; the rest it counts.
constexpr size_t kUnrequestableNamed = 3;

/// True for a byte that no client sends as it is in a path: curl, wget, Python and browsers send
/// it percent-encoded or refuse the URL, and paths are matched as sent, never decoded.
bool unrequestable(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte > '~' || byte == '%' || byte == '?' || byte == '#';
}

/// `path` in double quotes, each byte outside printable ASCII as \xNN: one line, whatever it holds.
std::string quoted(const std::string& path) {
    std::string out = "\"";
    for (const char c : path) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c < ' ' || c > '~') {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
            out.append(escape);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

/// One line on standard error for the files found that no request can ever reach, so the owner
/// can rename them; they stay registered like any other.
void reportUnrequestableFiles(const FileCache& files) {
    size_t count = 0;
    std::string named;
    for (const std::string& name : files.registered_files) {
        if (std::none_of(name.begin(), name.end(), unrequestable)) {
            continue;
        }
        if (++count <= kUnrequestableNamed) {
            named.append(count == 1 ? "" : ", ").append(quoted(kWebRoot + name));
        }
    }
    if (count == 0) {
        return;
    }
    std::string more;
    if (count > kUnrequestableNamed) {
        more = " and " + std::to_string(count - kUnrequestableNamed) + " more";
    }
    std::fprintf(stderr,
                 "orvane: %zu %s under %s can never be requested: no client sends a space, %%, ?, "
                 "#, a control byte or a byte above 0x7E in a path as it is, and paths are never "
                 "decoded; rename %s%s\n",
                 count, count == 1 ? "file" : "files", kWebRoot, named.c_str(), more.c_str());
}

/// For whoever watches the terminal: where the site is served, on which back end, and how to stop
/// the server. Tests, pipes and logs, which take standard error elsewhere, get nothing of it.
void announce() {
    if (isatty(STDERR_FILENO) == 0) {
        return;
    }
    std::string stop;
    if (isatty(STDIN_FILENO) == 0) {
        stop = "stop it with kill " + std::to_string(getpid());
    } else if (base::inBackground()) {
        stop = "bring it to the foreground (fg) and press any key to stop";
    } else {
        stop = "press any key here to stop";
    }
    std::fprintf(stderr,
                 "orvane: serving %s on http://127.0.0.1:%d/ (port %d, all IPv4 addresses, %s); "
                 "%s\n",
                 kWebRoot, kPort, kPort, net::LoopBackend::chosen(), stop.c_str());
}

} // namespace

int main() {
    HTTPServer::prepare_process();

    auto* fileCache = new FileCache();
    fileCache->wwwroot = kWebRoot;
    fileCache->refresh();
    reportUnrequestableFiles(*fileCache);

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
    announce();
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
