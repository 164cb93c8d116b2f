/*
 * Runs OrvaneApplication over a scratch web root and compares the body, length and printed trace
 * of its answers. SetUp puts files in place, scans them into a registry and then sets up routes
 * and middleware; ask() sends one request through the dispatch. Handlers and middlewares are
 * static state of Application, so a test that leaves them changed would affect the next one.
 */
#include "orvane_application.h"

#include "framework/file_cache.h"
#include "framework_test_support.h"
#include "support/site_pages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using test::kSitePage;

using fwtest::CoutCapture;
using fwtest::Exchange;
using fwtest::kNotFoundPage;
using fwtest::ScratchDir;

/// What one dispatched request answered and printed.
struct Answer {
    std::string body;
    std::string contentLength;
    std::string output;
    size_t flushed;
};

class OrvaneApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        mWww.write("style.css", "body{}");
        mWww.write("asdf", "a file named asdf");
        mWww.write("sub/asd", "not at the top");
        // Called before the scan, so that a file added by a derived fixture is in the registry
        // from the start.
        writeFiles();
        mFiles = fwtest::scanRegistry(mWww.str());
        mSite = std::make_unique<OrvaneApplication>();
        mSite->setup_routes();
        mSite->setup_middleware();
    }

    // The application goes first because its destructor leaves handlers set; clearing them before
    // that would be too early.
    void TearDown() override {
        mSite.reset();
        fwtest::clearLeftoverHandlers();
        mFiles.reset();
    }

    virtual void writeFiles() {}

    // The capture must exist before the exchange, whose constructor already dispatches the request
    // and so prints the trace.
    static Answer ask(const std::string& target) {
        CoutCapture capture;
        Exchange exchange(test::get(target));
        return {exchange.body(), exchange.contentLength(), capture.text(), capture.flushed()};
    }

    ScratchDir mWww;
    std::unique_ptr<FileCache> mFiles;
    std::unique_ptr<OrvaneApplication> mSite;
};

TEST_F(OrvaneApplicationTest, SitePageForIndexAndTheAsdRouteHoweverOftenSetUp) {
    // Every step of the set-up is an assignment: a second run changes nothing.
    mSite->setup_routes();
    // The query is stripped before the route is matched, so "/asd?x=1" arrives as "/asd".
    for (const char* target : {"/", "/asd", "/asd/", "/asd?x=1", "/asd/anything", "/asd/a/b?c"}) {
        SCOPED_TRACE(target);
        const Answer answer = ask(target);
        EXPECT_EQ(answer.body, kSitePage);
        EXPECT_EQ(answer.contentLength, "185");
        EXPECT_EQ(answer.output, "dddd\n");
        // Equal sizes mean the whole trace was flushed, here 5 bytes for "dddd\n"; text written
        // after the last flush would make the first number smaller.
        EXPECT_EQ(answer.flushed, answer.output.size());
    }
}

TEST_F(OrvaneApplicationTest, IndexLeavesTheRequestOpen) {
    // Passing false skips the dispatch, so what is checked below is the work of index() alone.
    Exchange exchange(test::get("/"), false);
    OrvaneApplication::index(exchange.request());
    EXPECT_EQ(exchange.body(), kSitePage);
    EXPECT_FALSE(exchange.finalized());
    EXPECT_EQ(exchange.response().headers().size(), 1u);
}

TEST_F(OrvaneApplicationTest, OtherPathsGetTheNotFoundPageWithoutTrace) {
    // Near misses of the route: another case, a longer name without a slash, and "%61sd", which
    // would be "asd" if the path were decoded before matching.
    for (const char* target : {"/ASD", "/index", "/index.html", "/asdx", "/sub/x", "/%61sd"}) {
        SCOPED_TRACE(target);
        const Answer answer = ask(target);
        EXPECT_EQ(answer.body, kNotFoundPage);
        EXPECT_EQ(answer.contentLength, "19");
        EXPECT_EQ(answer.output, "");
    }
}

TEST_F(OrvaneApplicationTest, StaticFilesAreServedWithoutTrace) {
    struct Case {
        const char* target;
        const char* body;
    };
    // The names resemble the route on purpose: "/asdf" begins like it and "/sub/asd" ends like it,
    // yet both must reach their files.
    for (const Case& c : {Case{"/style.css", "body{}"}, Case{"/asdf", "a file named asdf"},
                          Case{"/sub/asd", "not at the top"}}) {
        SCOPED_TRACE(c.target);
        const Answer answer = ask(c.target);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.output, "");
    }
}

TEST_F(OrvaneApplicationTest, EachSetupMiddlewareCallAddsOneTracePerRoutedRequest) {
    // SetUp already made the first call, so this second one makes two traces per routed request.
    mSite->setup_middleware();
    for (const char* target : {"/", "/asd/x"}) {
        SCOPED_TRACE(target);
        const Answer answer = ask(target);
        EXPECT_EQ(answer.body, kSitePage);
        EXPECT_EQ(answer.output, "dddd\ndddd\n");
    }
    EXPECT_EQ(ask("/nope").output, "");
}

TEST_F(OrvaneApplicationTest, NoTraceWithoutSetupMiddleware) {
    // Undoes what setup_middleware() added in SetUp while the routes stay in place.
    Application::middlewares.clear();
    const Answer answer = ask("/asd");
    EXPECT_EQ(answer.body, kSitePage);
    EXPECT_EQ(answer.output, "");
}

class OrvaneTopLevelAsdTest : public OrvaneApplicationTest {
protected:
    void writeFiles() override { mWww.write("asd", "the file asd"); }
};

// A file takes precedence over a route of the same name, and no middleware runs for it.
TEST_F(OrvaneTopLevelAsdTest, FileNamedAsdWinsOverTheRoute) {
    const Answer file = ask("/asd");
    EXPECT_EQ(file.body, "the file asd");
    EXPECT_EQ(file.contentLength, "12");
    EXPECT_EQ(file.output, "");

    // Only the exact name is a file; below it the route still answers.
    const Answer routed = ask("/asd/x");
    EXPECT_EQ(routed.body, kSitePage);
    EXPECT_EQ(routed.output, "dddd\n");
}

} // namespace
