// The message board's entry point: `board [port [web-root]]`, by default port 8090 and ./www.
// Stops when a key is pressed on its console (or a byte arrives on its standard input).

#include "board_site.h"
#include "framework/file_cache.h"
#include "framework/http_server.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 8090;
    const char* webRoot = argc > 2 ? argv[2] : "./www";

    HTTPServer::prepare_process();

    // The registry of static files, filled once, before anything serves.
    auto* files = new FileCache();
    files->wwwroot = webRoot;
    files->refresh();

    // The tables are filled before the server starts, and only read while it runs.
    auto* site = new BoardSite();
    site->setup_routes();

    auto* server = new HTTPServer();
    server->port = port; // 0: any free port
    server->threads = 4;
    site->attach(*server);
    try {
        server->initialize();
    } catch (const ServerStartError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        delete server;
        delete site;
        delete files;
        return 1;
    }
    std::printf("board on http://127.0.0.1:%d/\n", server->bound_port());
    std::fflush(stdout);
    server->main_loop();

    // The server first: its workers hold the board's sessions and waiting requests.
    delete server;
    delete site;
    delete files;
    return 0;
}
