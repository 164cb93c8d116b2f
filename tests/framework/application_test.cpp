/*
 * Sends whole HTTP messages through Application's dispatch and checks the body, Content-Length and
 * finalized flag that come back. An Exchange parses its message and dispatches it on construction,
 * unless its second argument is false, in which case the test makes the call itself. The fixture
 * fills a scratch web root, scans it into the file registry and only then sets up the application;
 * each test adds its own handlers to Application's static tables. Handlers made by the fixture's
 * helpers write to mTrace, which shows what ran and in what order. A registered file is answered
 * first, then a route with the middlewares before it, and a miss goes to the error handlers.
 */
#include "framework/application.h"

#include "framework/file_cache.h"
#include "framework_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using fwtest::Exchange;
using fwtest::kFallbackPage;
using fwtest::kNotFoundPage;
using fwtest::ScratchDir;

// Keeps the map's own iteration order, so comparing the result with a list of several keys relies
// on that order being sorted.
template <typename Map>
std::vector<typename Map::key_type> keysOf(const Map& map) {
    std::vector<typename Map::key_type> keys;
    for (const auto& entry : map) {
        keys.push_back(entry.first);
    }
    return keys;
}

// The tables are static: every test builds the cache and the application afresh and leaves all
// five tables empty, as they are at process start.
class ApplicationTest : public ::testing::Test {
protected:
    // The order matters: files have to be on disk before the scan, because a file written later is
    // not in the registry.
    void SetUp() override {
        mWww.write("index.html", "<html>index</html>");
        mWww.write("docs/guide.txt", "guide");
        writeFiles();
        mFiles = fwtest::scanRegistry(mWww.str());
        mApp = std::make_unique<Application>();
        mApp->setup_routes();
    }

    // Destroying the application empties the routes, error handlers and middlewares but keeps the
    // index and default handlers, so those need the extra clearing. Handlers made by the helpers
    // hold a pointer to this fixture and must not stay in the static tables after it.
    void TearDown() override {
        mApp.reset();
        fwtest::clearLeftoverHandlers();
        mFiles.reset();
    }

    /// Files to place under the web root before the scan.
    virtual void writeFiles() {}

    /// Routes `name` to a handler that answers "route <name>" and counts its calls.
    void route(const std::string& name) {
        Application::main_route_map[name] = [this, name](Request* request) {
            mTrace.push_back("route " + name);
            request->response->setBody("route " + name);
        };
    }

    /// Appends a middleware that traces its name and, when asked, completes the response.
    void middleware(const std::string& name, bool finalizes = false) {
        Application::middlewares.emplace_back([this, name, finalizes](Request* request) {
            mTrace.push_back("middleware " + name);
            if (finalizes) {
                request->response->setBody("stopped by " + name);
                // Set by the handler itself; dispatch looks at it after a middleware and then runs
                // neither the next one nor the route.
                request->finalized = true;
            }
        });
    }

    static void expectNotFound(const Exchange& exchange) {
        EXPECT_EQ(exchange.body(), kNotFoundPage);
        // The length is written out as the header's text, not computed from the page, so a change
        // to the page has to be made here too.
        EXPECT_EQ(exchange.contentLength(), "19");
        EXPECT_TRUE(exchange.finalized());
    }

    ScratchDir mWww;
    std::unique_ptr<FileCache> mFiles;
    std::unique_ptr<Application> mApp;
    // What ran, in order: route and middleware add their names, and tests clear it between cases.
    std::vector<std::string> mTrace;
};

TEST_F(ApplicationTest, BaseSetupInstallsOnlyTheErrorHandlers) {
    EXPECT_EQ(Application::get_instance(), mApp.get());
    EXPECT_FALSE(Application::index_func);
    EXPECT_TRUE(Application::main_route_map.empty());
    EXPECT_TRUE(Application::middlewares.empty());
    EXPECT_EQ(keysOf(Application::error_handler_map), std::vector<int>{404});
    EXPECT_TRUE(Application::default_error_handler_func);

    // A second run replaces the 404 handler a site may have put there.
    Application::error_handler_map[404] = [](int, Request*) {};
    mApp->setup_routes();
    Exchange exchange(test::get("/nothing"));
    expectNotFound(exchange);
}

TEST_F(ApplicationTest, NotFoundPageIsExactAndKeepsStatus200) {
    Exchange exchange(test::get("/nothing-here"));
    expectNotFound(exchange);
    EXPECT_EQ(exchange.response().status(), net::HttpResponse::HTTP_RESPONSE_STATUS::OK);
    // Dispatch sets no other header on this page, so it carries no Content-Type.
    EXPECT_EQ(keysOf(exchange.response().headers()), std::vector<std::string>{"Content-Length"});
}

// The parser strips query and fragment; the rest is compared as raw bytes.
TEST_F(ApplicationTest, MainRouteIsTheFirstSegmentMatchedExactly) {
    route("asd");
    middleware("m");
    // Only the first segment is looked up: "/asd/x/y" gives "asd". Nothing is normalised before
    // that, so "/%61sd" stays encoded, "/../x" has the segment "..", and "//asd" has an empty one.
    struct Case {
        const char* target;
        bool routed;
    };
    for (const Case& c :
         {Case{"/asd", true}, Case{"/asd/", true}, Case{"/asd/x?y=1", true}, Case{"/asd/x/y", true},
          Case{"/asd?", true}, Case{"/asd#top", true}, Case{"/ASD", false}, Case{"/asdx", false},
          Case{"/as", false}, Case{"/x/asd", false}, Case{"/%61sd", false}, Case{"/../x", false},
          Case{"//asd", false}, Case{"/.", false}}) {
        SCOPED_TRACE(c.target);
        mTrace.clear();
        Exchange exchange(test::get(c.target));
        if (c.routed) {
            EXPECT_EQ(mTrace, (std::vector<std::string>{"middleware m", "route asd"}));
            EXPECT_EQ(exchange.body(), "route asd");
            // Dispatch does not mark a routed request as finalized; that is left to the handler.
            EXPECT_FALSE(exchange.finalized());
        } else {
            // Middlewares run only once a route has been found, so a miss leaves no trace at all.
            EXPECT_TRUE(mTrace.empty());
            expectNotFound(exchange);
        }
        // A lookup must not insert. Reading with operator[] would leave an empty entry such as
        // "ASD" behind after each miss.
        EXPECT_EQ(keysOf(Application::main_route_map), std::vector<std::string>{"asd"});
    }
}

TEST_F(ApplicationTest, SlashGoesToTheIndexHandlerOnly) {
    Exchange withoutIndex(test::get("/"));
    expectNotFound(withoutIndex);

    // The empty name looks like the one for "/", but that path never consults the route table, so
    // this handler stays unused here.
    route("");
    Exchange stillWithoutIndex(test::get("/"));
    expectNotFound(stillWithoutIndex);
    EXPECT_TRUE(mTrace.empty());

    Application::index_func = [this](Request* request) {
        mTrace.push_back("index");
        request->response->setBody("the index");
    };
    Exchange withIndex(test::get("/"));
    EXPECT_EQ(withIndex.body(), "the index");
    EXPECT_EQ(mTrace, std::vector<std::string>{"index"});
}

TEST_F(ApplicationTest, EmptyMainRouteIsAnOrdinaryKey) {
    Exchange unrouted(test::get("//x"));
    expectNotFound(unrouted);
    EXPECT_TRUE(Application::main_route_map.empty());

    route("");
    // All three come out with an empty first segment: two slashes in a row have nothing between
    // them, and the "*" target yields no name either.
    for (const std::string& message :
         {test::get("//x"), test::get("//"), std::string("OPTIONS * HTTP/1.1\r\n\r\n")}) {
        SCOPED_TRACE(message);
        Exchange exchange(message);
        EXPECT_EQ(exchange.body(), "route ");
    }
}

TEST_F(ApplicationTest, MessageWithoutPathGetsTheNotFoundPage) {
    route("");
    Application::index_func = [](Request* request) { request->response->setBody("index"); };
    middleware("m");
    // A response line where a request is expected parses to a record with an empty path. The empty
    // route and the index handler are both installed to show that neither picks it up.
    Exchange exchange("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(exchange.path(), "");
    expectNotFound(exchange);
    EXPECT_TRUE(mTrace.empty());
}

TEST_F(ApplicationTest, RegisteredFileWinsOverRouteAndSkipsMiddlewares) {
    route("docs");
    middleware("m");
    // The route "docs" would match as well, but the file is looked up first, with the query
    // already taken off. A middleware therefore sees no request for a registered file.
    Exchange file(test::get("/docs/guide.txt?v=2"));
    EXPECT_EQ(file.body(), "guide");
    EXPECT_EQ(file.contentLength(), "5");
    EXPECT_TRUE(file.finalized());
    EXPECT_TRUE(mTrace.empty());

    Exchange routed(test::get("/docs/other.txt"));
    EXPECT_EQ(routed.body(), "route docs");
    EXPECT_EQ(mTrace, (std::vector<std::string>{"middleware m", "route docs"}));
}

// Dispatch reads no session: a record that names none (a site's own test of its handlers) gets
// its file all the same.
TEST_F(ApplicationTest, AFileIsServedToARecordThatNamesNoSession) {
    // Built without dispatch, so that the session can be cleared before handle_request sees the
    // record.
    Exchange exchange(test::get("/docs/guide.txt"), false);
    exchange.request()->session = nullptr;
    Application::handle_request(exchange.request());
    EXPECT_FALSE(exchange.response().abandoned());
    EXPECT_TRUE(exchange.finalized());
    EXPECT_EQ(exchange.body(), "guide");
    EXPECT_EQ(exchange.contentLength(), "5");
}

TEST_F(ApplicationTest, EmptyHandlersCountAsMissing) {
    // The key is there but holds nothing to call. Dispatch has to test the handler and not just
    // the key, and it does so before running any middleware.
    Application::main_route_map["asd"] = RequestHandler{};
    middleware("m");
    Exchange emptyRoute(test::get("/asd"));
    expectNotFound(emptyRoute);
    EXPECT_TRUE(mTrace.empty());

    // An empty 404 entry falls through to the default handler, whose page is 38 bytes long.
    Application::error_handler_map[404] = ErrorHandler{};
    Exchange emptyErrorHandler(test::get("/asd"));
    EXPECT_EQ(emptyErrorHandler.body(), kFallbackPage);
    EXPECT_EQ(emptyErrorHandler.contentLength(), "38");
    EXPECT_TRUE(emptyErrorHandler.finalized());
}

TEST_F(ApplicationTest, SendErrorUsesTheCodesHandlerElseTheDefault) {
    std::vector<int> seen;
    Application::error_handler_map[418] = [&seen](int code, Request* request) {
        seen.push_back(code);
        request->response->setBody("teapot");
    };

    // Nothing is dispatched here, so the answer can only come from the send_error call.
    Exchange own(test::get("/"), false);
    Application::send_error(418, own.request());
    EXPECT_EQ(own.body(), "teapot");
    // send_error leaves the flag to a handler of the site's own, whereas the default handler sets
    // it, as the second half shows.
    EXPECT_FALSE(own.finalized());
    EXPECT_EQ(seen, std::vector<int>{418});

    Exchange fallback(test::get("/"), false);
    Application::send_error(500, fallback.request());
    EXPECT_EQ(fallback.body(), kFallbackPage);
    EXPECT_EQ(fallback.contentLength(), "38");
    EXPECT_TRUE(fallback.finalized());
    // The code only selects the handler: an error 500 still goes out with status 200 unless a
    // handler changes it.
    EXPECT_EQ(fallback.response().status(), net::HttpResponse::HTTP_RESPONSE_STATUS::OK);
    // Looking up 500 added no entry for it.
    EXPECT_EQ(keysOf(Application::error_handler_map), (std::vector<int>{404, 418}));
}

TEST_F(ApplicationTest, MiddlewaresRunInOrderUntilOneFinalizes) {
    route("asd");
    middleware("first");
    middleware("second");
    Exchange all(test::get("/asd"));
    EXPECT_EQ(mTrace,
              (std::vector<std::string>{"middleware first", "middleware second", "route asd"}));
    EXPECT_EQ(all.body(), "route asd");

    mTrace.clear();
    // Only the middlewares are replaced; the route from above stays, so its absence from the trace
    // is the first middleware's doing.
    Application::middlewares.clear();
    middleware("first", true);
    middleware("second");
    Exchange stopped(test::get("/asd"));
    EXPECT_EQ(mTrace, std::vector<std::string>{"middleware first"});
    EXPECT_EQ(stopped.body(), "stopped by first");
    EXPECT_TRUE(stopped.finalized());
}

TEST_F(ApplicationTest, DestructionEmptiesTheTablesButKeepsIndexAndDefault) {
    route("asd");
    middleware("m");
    Application::index_func = [](Request*) {};
    Application::error_handler_map[500] = [](int, Request*) {};

    // The newest application takes over as the instance. Destroying it empties tables it did not
    // fill, since they are static and shared with mApp, which is still alive.
    auto later = std::make_unique<Application>();
    EXPECT_EQ(Application::get_instance(), later.get());
    later.reset();
    EXPECT_TRUE(Application::main_route_map.empty());
    EXPECT_TRUE(Application::error_handler_map.empty());
    EXPECT_TRUE(Application::middlewares.empty());
    EXPECT_TRUE(Application::index_func);
    EXPECT_TRUE(Application::default_error_handler_func);

    // With the 404 entry gone, a miss falls to the default handler.
    Exchange exchange(test::get("/missing"));
    EXPECT_EQ(exchange.body(), kFallbackPage);
}

class ApplicationFileTest : public ApplicationTest {
protected:
    void writeFiles() override {
        mWww.write("empty.txt", "");
        mWww.write("binary.bin", binary());
        // 3145735 bytes, seven past 3 MiB, so reading in blocks of a power of two ends with a
        // short one.
        mWww.write("large.bin", std::string(3 * 1024 * 1024 + 7, 'L'));
        mWww.write("gone.txt", "removed after the scan");
        mWww.write("now-a-dir", "replaced by a directory after the scan");
        mWww.write("locked.txt", "mode 000");
        mWww.mkdir("dir");
        mWww.symlink("empty.txt", "link-file");
        mWww.symlink("dir", "link-dir");
        mWww.symlink("missing", "link-none");
        // Each link points at the other, so opening either fails instead of reaching a file.
        mWww.symlink("loop-b", "loop-a");
        mWww.symlink("loop-a", "loop-b");
        // Opening a pipe for reading normally blocks until a writer comes, which is why the test
        // below runs dispatch aside.
        mWww.mkfifo("pipe");
    }

    // Every byte value twice and then five NULs, 517 bytes in all. Code that treated the content
    // as a C string would stop at the very first byte, and the NULs at the end show a trimmed
    // tail.
    static std::string binary() {
        std::string bytes;
        for (int round = 0; round < 2; ++round) {
            for (int value = 0; value < 256; ++value) {
                bytes.push_back(static_cast<char>(value));
            }
        }
        return bytes + std::string(5, '\0');
    }
};

TEST_F(ApplicationFileTest, FileBytesPassUnchanged) {
    struct Case {
        const char* target;
        std::string body;
    };
    for (const Case& c :
         {Case{"/empty.txt", ""}, Case{"/binary.bin", binary()},
          Case{"/large.bin", std::string(3 * 1024 * 1024 + 7, 'L')}, Case{"/link-file", ""}}) {
        SCOPED_TRACE(c.target);
        Exchange exchange(test::get(c.target));
        // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of
        // content.
        EXPECT_TRUE(exchange.body() == c.body) << "body of " << exchange.body().size() << " bytes";
        EXPECT_EQ(exchange.contentLength(), std::to_string(c.body.size()));
        EXPECT_TRUE(exchange.finalized());
    }
}

// The registry is not refreshed while serving, so a name can outlive the file it named.
TEST_F(ApplicationFileTest, UnservableRegisteredNamesGetTheNotFoundPage) {
    std::filesystem::remove(mWww.path() / "gone.txt");
    // The name was registered as a file by the scan and is a directory by the time it is
    // requested.
    std::filesystem::remove(mWww.path() / "now-a-dir");
    mWww.mkdir("now-a-dir");
    ASSERT_EQ(chmod((mWww.path() / "locked.txt").c_str(), 0), 0);
    // Registers a directory by hand, so that the has_file check below holds for it too.
    mFiles->register_file("/dir");
    // Matches the name of the removed file, to show that a registered name which cannot be served
    // ends in the 404 page and does not go on to a route.
    route("gone.txt");
    middleware("m");

    std::vector<std::string> targets = {"/gone.txt",  "/now-a-dir", "/dir", "/link-dir",
                                        "/link-none", "/loop-a",    "/pipe"};
    if (geteuid() != 0) {
        targets.push_back("/locked.txt"); // root reads it anyway
    }
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        // A name that was never registered would get the same page, so without this check a case
        // could pass for the wrong reason.
        ASSERT_TRUE(mFiles->has_file(target));
        // Run aside, so a blocking open shows as a failure instead of a hung test.
        auto done = std::async(std::launch::async,
                               [&target] { return std::make_unique<Exchange>(test::get(target)); });
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // A writer that comes and goes releases the blocked open, and a read then sees EOF.
            const int writer = open((mWww.path() / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
            // Without a reader waiting on the pipe, this non-blocking open fails, as it would if
            // some other target were the one that blocked.
            if (writer >= 0) {
                close(writer);
            }
            // The task refers to `target` and the fixture, so it has to end before the loop moves
            // on.
            done.wait();
            ADD_FAILURE() << "dispatch blocked";
            continue;
        }
        const auto exchange = done.get();
        expectNotFound(*exchange);
        // Read after the task has ended, so no other thread is using mTrace.
        EXPECT_TRUE(mTrace.empty());
    }
}

} // namespace
