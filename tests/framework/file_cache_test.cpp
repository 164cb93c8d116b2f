/*
 * Runs FileCache over real directory trees to pin down which names a scan registers, how they are
 * spelled, and what happens when a directory cannot be opened or a path grows too long. The
 * scanning tests build a tree in a ScratchDir, let Scan set wwwroot and call refresh, then compare
 * the whole set, so an extra name fails as surely as a lost one. Names are paths with the length
 * of wwwroot cut off the front. The current instance is static state shared by all tests, so a
 * cache must not outlive its test.
 */
#include "framework/file_cache.h"

#include "framework_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace {

using fwtest::CoutCapture;
using fwtest::ScratchDir;
using Names = std::set<std::string>;

// Printed for a subdirectory that cannot be opened as well as for the web root itself.
constexpr const char* kOpenError = "Error opening wwwroot!\n";

/// Scans `root` with a fresh cache and returns the registered set and what was printed.
struct Scan {
    // The root must be set before refresh reads it. The capture ends with this constructor, so
    // output holds nothing from a refresh that a test calls later.
    explicit Scan(const std::string& root) {
        cache.wwwroot = root;
        CoutCapture capture;
        cache.refresh();
        output = capture.text();
    }
    FileCache cache;
    std::string output;
};

TEST(FileCacheTest, InstanceIsTheLastBuiltAndClearedByAnyDestruction) {
    // Holds only if no cache built earlier in the process is still the current instance.
    EXPECT_EQ(FileCache::get_instance(), nullptr);
    auto first = std::make_unique<FileCache>();
    EXPECT_EQ(FileCache::get_instance(), first.get());
    EXPECT_TRUE(first->wwwroot.empty());
    EXPECT_TRUE(first->registered_files.empty());

    auto second = std::make_unique<FileCache>();
    EXPECT_EQ(FileCache::get_instance(), second.get());
    // The second cache is still alive and was the current one, yet destroying the first clears the
    // pointer. Code that looks up the instance therefore cannot rely on it once any cache has been
    // destroyed.
    first.reset();
    EXPECT_EQ(FileCache::get_instance(), nullptr);
    second.reset();
    EXPECT_EQ(FileCache::get_instance(), nullptr);
}

TEST(FileCacheTest, ScanRegistersEveryNonDirectoryAndFollowsNoLink) {
    ScratchDir www;
    www.write("index.html", "<html></html>");
    www.write("css/a.css");
    www.write("css/img/b.png");
    www.write("a/b/c/d/deep.txt");
    // Leaves no trace in the expected set, because directories are walked but not registered
    // themselves.
    www.mkdir("empty");
    www.write(".htaccess");
    www.write(".git/HEAD");
    www.write(".git/refs/heads/main");
    // A name that merely starts with two dots must not be mistaken for the parent entry and
    // skipped.
    www.write("..data/d.txt");
    www.symlink("index.html", "link-file");
    // Expected as the single name "/link-dir"; following it would add "/link-dir/a.css" and more.
    www.symlink("css", "link-dir");
    www.symlink("missing", "link-none");
    www.symlink("loop-b", "loop-a");
    www.symlink("loop-a", "loop-b");
    www.mkfifo("pipe");

    Scan scan(www.str());
    EXPECT_EQ(scan.output, "");
    EXPECT_EQ(scan.cache.registered_files,
              (Names{"/..data/d.txt", "/.git/HEAD", "/.git/refs/heads/main", "/.htaccess",
                     "/a/b/c/d/deep.txt", "/css/a.css", "/css/img/b.png", "/index.html",
                     "/link-dir", "/link-file", "/link-none", "/loop-a", "/loop-b", "/pipe"}));
}

// Alone in its tree, so that a scan that follows it ends at the path limit instead of never.
TEST(FileCacheTest, LinkUpTheTreeIsRegisteredNotWalked) {
    ScratchDir www;
    www.write("css/a.css");
    // The target is relative to css, so the link leads back to the web root, and following it
    // would give "/css/up/css/up" and so on.
    www.symlink("..", "css/up");
    Scan scan(www.str());
    EXPECT_EQ(scan.cache.registered_files, (Names{"/css/a.css", "/css/up"}));
}

// The scan cuts wwwroot's length from every path, so a trailing "/" eats each leading "/".
TEST(FileCacheTest, WebRootSpellingDecidesTheNames) {
    ScratchDir www;
    www.write("index.html");
    www.write("css/a.css");
    const std::string absolute = www.str();
    const std::string relative =
        "./" + std::filesystem::relative(www.path(), std::filesystem::current_path()).string();

    struct Case {
        std::string root;
        Names names;
    };
    for (const Case& c : {Case{absolute, {"/css/a.css", "/index.html"}},
                          Case{relative, {"/css/a.css", "/index.html"}},
                          Case{absolute + "/", {"css/a.css", "index.html"}},
                          Case{relative + "/", {"css/a.css", "index.html"}}}) {
        SCOPED_TRACE(c.root);
        Scan scan(c.root);
        EXPECT_EQ(scan.output, "");
        EXPECT_EQ(scan.cache.registered_files, c.names);
        // A request path starts with "/", so the lookup succeeds for the two roots without a
        // trailing slash and misses for the other two, whose names lack it.
        EXPECT_EQ(scan.cache.has_file("/index.html"), c.names.count("/index.html") == 1);
    }
}

TEST(FileCacheTest, UnopenableWebRootPrintsOneLineAndLeavesTheSetEmpty) {
    ScratchDir scratch;
    scratch.write("plain-file");
    for (const std::string& root : {(scratch.path() / "missing").string(),
                                    (scratch.path() / "plain-file").string(), std::string()}) {
        SCOPED_TRACE("web root '" + root + "'");
        FileCache cache;
        cache.wwwroot = root;
        // Put in before the scan to show that a refresh drops the old names even when it cannot
        // open the root.
        cache.register_file("/stale");
        CoutCapture capture;
        cache.refresh();
        EXPECT_EQ(capture.text(), kOpenError);
        EXPECT_TRUE(cache.registered_files.empty());
        EXPECT_FALSE(cache.has_file("/"));
        EXPECT_FALSE(cache.has_file("/stale"));
    }
}

TEST(FileCacheTest, UnopenableSubdirectoryIsReportedAndItsSiblingsKept) {
    // Root is not held back by permission bits, so the open would succeed and there would be no
    // failure to observe.
    if (geteuid() == 0) {
        GTEST_SKIP() << "root opens a mode-000 directory";
    }
    ScratchDir www;
    www.write("before.txt");
    www.write("locked/hidden.txt");
    www.write("zz/after.txt");
    // Done after the tree is written, since creating hidden.txt needs access to the directory.
    ASSERT_EQ(chmod((www.path() / "locked").c_str(), 0), 0);

    Scan scan(www.str());
    EXPECT_EQ(scan.output, kOpenError);
    EXPECT_EQ(scan.cache.registered_files, (Names{"/before.txt", "/zz/after.txt"}));
}

// Paths are built as directory + "/" + name; one of 4096 characters or more is dropped silently,
// and a directory dropped that way takes its whole subtree with it.
TEST(FileCacheTest, EntriesReachingThePathLimitAreSkippedWithTheirSubtree) {
    ScratchDir www;
    www.write("top.txt");

    constexpr size_t kLimit = 4096;
    constexpr size_t kNameLength = 100;
    // The deep directory leaves room for exactly kNameLength characters below the limit.
    const size_t deepLength = kLimit - 1 - 1 - kNameLength;
    std::string deep = www.str();
    for (char fill = 'a'; deep.size() < deepLength; ++fill) {
        // A piece is a slash and at most 200 characters, which stays under the usual 255-byte
        // limit for one name.
        size_t piece = std::min<size_t>(deepLength - deep.size(), 201);
        // With 202 characters left, a piece of 201 would leave 1, which cannot hold a slash and a
        // name. Taking 200 leaves 2, enough for a last one-letter directory.
        if (deepLength - deep.size() - piece == 1) {
            --piece; // no room left for a one-character piece: "/" and a name
        }
        deep += "/" + std::string(piece - 1, fill);
    }
    ASSERT_EQ(deep.size(), deepLength);
    std::filesystem::create_directories(deep);

    // Below the deep directory only *at() calls work: the full paths are too long for the kernel.
    const int deepFd = open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(deepFd, 0);
    // A failed ASSERT leaves this lambda but not the test, which carries on to the scan.
    auto makeFile = [](int dirFd, const std::string& name) {
        const int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    };
    const std::string fits(kNameLength, 'f');           // path of 4095 characters
    const std::string tooLong(kNameLength + 1, 'g');    // path of 4096 characters
    const std::string tooLongDir(kNameLength + 1, 'h'); // a directory of 4096 characters
    makeFile(deepFd, fits);
    makeFile(deepFd, tooLong);
    ASSERT_EQ(mkdirat(deepFd, tooLongDir.c_str(), 0755), 0);
    const int innerFd = openat(deepFd, tooLongDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(innerFd, 0);
    // Sits inside the directory that is too long, so it would turn up in the set if the scan still
    // descended there.
    makeFile(innerFd, "x");
    close(innerFd);
    close(deepFd);

    Scan scan(www.str());
    EXPECT_EQ(scan.output, "");
    // Cutting off the root's length keeps the slash that follows it, the same spelling the scan
    // produces.
    const std::string fitsName = deep.substr(www.str().size()) + "/" + fits;
    ASSERT_EQ(www.str().size() + fitsName.size(), kLimit - 1);
    EXPECT_EQ(scan.cache.registered_files, (Names{"/top.txt", fitsName}));
}

TEST(FileCacheTest, RegistryIsASnapshotUntilTheNextRefresh) {
    ScratchDir www;
    www.write("old.txt");
    www.write("dir/kept.txt");
    Scan scan(www.str());
    ASSERT_EQ(scan.cache.registered_files, (Names{"/dir/kept.txt", "/old.txt"}));

    std::filesystem::remove(www.path() / "old.txt");
    www.write("dir/new.txt");
    // Added by hand without a file behind it; the refresh below replaces the whole set, so this
    // name goes too.
    scan.cache.register_file("/manual");
    EXPECT_TRUE(scan.cache.has_file("/old.txt"));
    EXPECT_FALSE(scan.cache.has_file("/dir/new.txt"));

    scan.cache.refresh();
    EXPECT_EQ(scan.cache.registered_files, (Names{"/dir/kept.txt", "/dir/new.txt"}));
}

TEST(FileCacheTest, HasFileMatchesByteForByte) {
    FileCache cache;
    cache.register_file("/index.html");
    // Registering a name twice keeps one entry, so a single deregister_file is enough to remove
    // it.
    cache.register_file("/index.html");
    EXPECT_EQ(cache.registered_files.size(), 1u);
    EXPECT_TRUE(cache.has_file("/index.html"));
    // Nothing is normalised: case, doubled slashes, "/./", a trailing slash or a trailing space
    // each make a different name.
    for (const char* miss : {"/INDEX.HTML", "//index.html", "/./index.html", "index.html",
                             "/index.html/", "/index.htm", "/index.html ", "", "/"}) {
        EXPECT_FALSE(cache.has_file(miss)) << miss;
    }
    cache.deregister_file("/index.html");
    // Removing a name that was not registered is harmless.
    cache.deregister_file("/never-there");
    EXPECT_FALSE(cache.has_file("/index.html"));
}

} // namespace
