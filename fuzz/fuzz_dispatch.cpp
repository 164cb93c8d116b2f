// Application::handle_request for arbitrary request targets, through a real parse, over a web
// root built once in a temporary directory: the answer must be the registered file, the site
// page or the 404 page, exactly as the path selects.

#include "framework/application.h"
#include "framework/file_cache.h"
#include "framework/request.h"
#include "net/http/http_request_parser.h"
#include "orvane_application.h"
#include "support/site_pages.h"
#include "support/worker_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

using test::kSitePage;

const std::string kNotFound = "<html>404 :(</html>";

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

struct Site {
    std::filesystem::path root;
    /// What each registered name must answer; names missing here answer 404.
    std::map<std::string, std::string> served;
    FileCache files;
    OrvaneApplication application;
    /// Files are opened through a worker's cache, as the server does.
    test::WorkerSession worker;

    Site() {
        root = std::filesystem::temp_directory_path() /
               ("orvane-fuzz-www-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "dir" / "sub");
        put("/hello.txt", "Hello from Orvane.\n");
        put("/empty", "");
        put("/dir/sub/bytes.bin", std::string("\0\x01\xff\r\n", 5));
        put("/asd", "a file that shadows the route");
        put("/dir/a b%20c", "spaces and percent");
        put("/gone", "removed after the scan");
        ::mkfifo((root / "fifo").c_str(), 0600);

        files.wwwroot = root.string();
        files.refresh();
        application.setup_routes();

        // Registered, but no longer a readable regular file: answered with the 404 page.
        std::filesystem::remove(root / "gone");
        served.erase("/gone");
        check(files.has_file("/gone") && files.has_file("/fifo"), "fixture scanned");
    }

    ~Site() { std::filesystem::remove_all(root); }

    void put(const std::string& name, const std::string& content) {
        std::ofstream(root / name.substr(1), std::ios::binary) << content;
        served[name] = content;
    }

    std::string expected(const std::string& path) const {
        if (files.has_file(path)) {
            const auto found = served.find(path);
            return found == served.end() ? kNotFound : found->second;
        }
        if (path == "/") {
            return kSitePage;
        }
        if (!path.empty() && path.substr(1, path.find('/', 1) - 1) == "asd") {
            return kSitePage;
        }
        return kNotFound;
    }
};

Site& site() {
    static Site instance;
    return instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Site& fixture = site();

    // The input is the request target; the server only dispatches what the parser accepts.
    std::string message = "GET ";
    message.append(reinterpret_cast<const char*>(data), size);
    message.append(" HTTP/1.1\r\nHost: fuzz\r\n\r\n");
    net::HTTPParser parser;
    const auto progress = parser.tryParse(message.data(), message.size());
    if (progress.status != net::HTTPParser::Status::Complete) {
        return 0;
    }

    // A record of its own, not a pooled one: the pool keeps its records for the process's life.
    Request record;
    Request* request = &record;
    request->http_parser = &parser;
    request->session = &fixture.worker.session();
    Application::handle_request(request);

    const std::string expected = fixture.expected(parser.getPath());
    const std::string wire = request->response->getResult();
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(expected.size()) + "\r\n\r\n";
    check(wire == head + expected, "the path's own answer");
    check(request->finalized || expected == kSitePage, "files and error pages finalize");
    return 0;
}
