#include "framework/static/static_files.h"

#include "framework_test_support.h"
#include "support/manual_clock.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fwtest::ScratchDir;
namespace fs = std::filesystem;

std::atomic<int> gOpens{0};

int countedOpen(const char* path, int flags) {
    ++gOpens;
    return ::open(path, flags);
}

/// The per-user watch limit, reached.
int refusedWatch(int, const char*, uint32_t) {
    errno = ENOSPC;
    return -1;
}

/// Bytes of `size` that say `tag` first: every version of a file has the same size, so only its
/// contents tell them apart.
std::string version(const std::string& tag, size_t size) {
    std::string bytes = tag;
    bytes.resize(size, '.');
    return bytes;
}

/// Rewrites `path` in place, without truncating: same inode, same size.
void rewriteInPlace(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

/// Rewrites `path` through a shared mapping: no write(2) at all, only the close after.
void rewriteMapped(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    void* mapped = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    std::copy(bytes.begin(), bytes.end(), static_cast<char*>(mapped));
    ::munmap(mapped, bytes.size());
    ::close(fd);
}

/// Swaps two names of one directory: no file changes, no link count either.
void exchange(const fs::path& a, const fs::path& b) {
    ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << a;
}

/// Unmounts `path` as it goes, where the test stopped early too, so the scratch tree can go.
struct Mounted {
    fs::path path;
    ~Mounted() { ::umount2(path.c_str(), MNT_DETACH); }
};

/// Descriptors of this process open on `path`, removed or not; only removed ones with
/// `removedOnly`.
int descriptorsOn(const fs::path& path, bool removedOnly = false) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        count +=
            (target == path.string() && !removedOnly) || target == path.string() + " (deleted)";
    }
    return count;
}

/// The static files with a worker's reader on a loop and a clock that only the test drives, over
/// scratch/site/www, so that the web root and a directory above it can be replaced. Charged to a
/// budget of their own.
class StaticFilesTest : public ::testing::Test {
public:
    explicit StaticFilesTest(FileWatch::Adder adder = &::inotify_add_watch,
                             StaticFiles::Limits limits = {})
        : mFiles(&countedOpen, adder, limits, mBudget) {}

    fs::path root() const { return mScratch.path() / "site" / "www"; }
    fs::path at(const std::string& name) const { return root() / name.substr(1); }
    void write(const std::string& name, const std::string& bytes) const {
        mScratch.write("site/www" + name, bytes);
    }

    /// What a request arriving now on `reader`'s loop gets: the loop reads the reports first.
    StaticFiles::File open(const std::string& name) { return open(name, mLoop, mReader); }
    StaticFiles::File open(const std::string& name, net::EventLoop& loop,
                           StaticFiles::Reader& reader) {
        loop.runTurn(0ms);
        return reader.open(root().string(), name);
    }
    /// The body a request arriving now gets, or "(none)".
    std::string body(const std::string& name) { return bodyOf(open(name)); }
    static std::string bodyOf(const StaticFiles::File& file) {
        if (file.outcome != StaticFiles::Outcome::Servable) {
            return "(none)";
        }
        if (const auto* bytes = std::get_if<StaticFiles::Bytes>(&file.content)) {
            return **bytes;
        }
        return std::get<StaticFiles::Descriptor>(file.content)->readFromStart(file.size);
    }
    void advance(std::chrono::steady_clock::duration by) {
        mClock.advance(by);
        mLoop.runTurn(0ms);
    }

    /// Opens `path` and keeps it open while requests come.
    int holdOpen(const fs::path& path, int flags) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        mHeld.push_back(std::make_unique<net::FileHandle>(fd));
        return fd;
    }

    ScratchDir mScratch;
    std::vector<std::unique_ptr<net::FileHandle>> mHeld;
    test::ManualClock mClock;
    net::EventLoop mLoop{mClock.source()};
    net::MemoryBudget mBudget{64 * 1024 * 1024};
    StaticFiles mFiles;
    StaticFiles::Reader mReader{mFiles, mLoop};
};

class UnwatchedStaticFilesTest : public StaticFilesTest {
protected:
    UnwatchedStaticFilesTest() : StaticFilesTest(&refusedWatch) {}
};

class FewDescriptorsTest : public StaticFilesTest {
protected:
    FewDescriptorsTest() : StaticFilesTest(&::inotify_add_watch, {kKeptFileBytes, 2, 3s}) {}
};

/// A change on disk, and the name to ask for after it.
struct Change {
    const char* what;
    const char* name;
    /// Puts the first version in place, before anything is read.
    std::function<void(StaticFilesTest&, const std::string& bytes)> setUp;
    /// Puts `bytes` in its place.
    std::function<void(StaticFilesTest&, const std::string& bytes)> change;
};

const std::vector<Change>& changes() {
    using Test = StaticFilesTest;
    const auto plain = [](Test& t, const std::string& bytes) { t.write("/dir/f.bin", bytes); };
    static const std::vector<Change> all = {
        {"rewritten in place", "/dir/f.bin", plain,
         [](Test& t, const std::string& bytes) { rewriteInPlace(t.at("/dir/f.bin"), bytes); }},
        {"rewritten by a writer that keeps it open", "/dir/f.bin", plain,
         [](Test& t, const std::string& bytes) {
             const int fd = t.holdOpen(t.at("/dir/f.bin"), O_WRONLY);
             ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0),
                       static_cast<ssize_t>(bytes.size()));
         }},
        {"written through a shared mapping", "/dir/f.bin", plain,
         [](Test& t, const std::string& bytes) { rewriteMapped(t.at("/dir/f.bin"), bytes); }},
        {"exchanged with another of its directory", "/dir/f.bin", plain,
         [](Test& t, const std::string& bytes) {
             t.write("/dir/other.bin", bytes);
             exchange(t.at("/dir/other.bin"), t.at("/dir/f.bin"));
         }},
        {"renamed over", "/dir/f.bin", plain,
         [](Test& t, const std::string& bytes) {
             t.write("/dir/staged.tmp", bytes);
             fs::rename(t.at("/dir/staged.tmp"), t.at("/dir/f.bin"));
         }},
        {"written through a link outside the web root", "/dir/f.bin",
         [](Test& t, const std::string& bytes) {
             t.mScratch.write("outside.bin", bytes);
             t.mScratch.mkdir("site/www/dir");
             fs::create_hard_link(t.mScratch.path() / "outside.bin", t.at("/dir/f.bin"));
         },
         [](Test& t, const std::string& bytes) {
             rewriteInPlace(t.mScratch.path() / "outside.bin", bytes);
         }},
        {"removed and made again", "/dir/f.bin", plain,
         [](Test& t, const std::string& bytes) {
             fs::remove(t.at("/dir/f.bin"));
             t.write("/dir/f.bin", bytes);
         }},
        {"its directory replaced", "/dir/f.bin", plain,
         [](Test& t, const std::string& bytes) {
             fs::remove_all(t.root() / "dir.old");
             fs::rename(t.at("/dir"), t.root() / "dir.old");
             t.write("/dir/f.bin", bytes);
         }},
        {"its directory removed and made again while a file of it is open", "/dir/f.bin", plain,
         [](Test& t, const std::string& bytes) {
             t.holdOpen(t.at("/dir/f.bin"), O_RDONLY);
             fs::remove_all(t.at("/dir"));
             t.write("/dir/f.bin", bytes);
         }},
        {"the web root removed and made again while a file of it is open", "/top.bin",
         [](Test& t, const std::string& bytes) { t.write("/top.bin", bytes); },
         [](Test& t, const std::string& bytes) {
             t.holdOpen(t.at("/top.bin"), O_RDONLY);
             fs::remove_all(t.root());
             t.write("/top.bin", bytes);
         }},
        {"its directory replaced by a link", "/dir/f.bin", plain,
         [](Test& t, const std::string& bytes) {
             static int round = 0;
             const std::string elsewhere = "elsewhere-" + std::to_string(++round);
             t.mScratch.write(elsewhere + "/f.bin", bytes);
             fs::remove_all(t.root() / "dir.old");
             fs::rename(t.at("/dir"), t.root() / "dir.old");
             fs::create_directory_symlink(t.mScratch.path() / elsewhere, t.at("/dir"));
         }},
        {"the web root replaced", "/dir/f.bin", plain,
         [](Test& t, const std::string& bytes) {
             fs::remove_all(t.mScratch.path() / "site" / "www.old");
             fs::rename(t.root(), t.mScratch.path() / "site" / "www.old");
             t.write("/dir/f.bin", bytes);
         }},
        {"a directory above the web root replaced", "/dir/f.bin", plain,
         [](Test& t, const std::string& bytes) {
             fs::remove_all(t.mScratch.path() / "site.old");
             fs::rename(t.mScratch.path() / "site", t.mScratch.path() / "site.old");
             t.write("/dir/f.bin", bytes);
         }},
        {"a link's target rewritten", "/link.bin",
         [](Test& t, const std::string& bytes) {
             t.write("/dir/target.bin", bytes);
             fs::create_symlink("dir/target.bin", t.at("/link.bin"));
         },
         [](Test& t, const std::string& bytes) { rewriteInPlace(t.at("/dir/target.bin"), bytes); }},
        {"a link's target renamed over", "/link.bin",
         [](Test& t, const std::string& bytes) {
             t.write("/dir/target.bin", bytes);
             fs::create_symlink("dir/target.bin", t.at("/link.bin"));
         },
         [](Test& t, const std::string& bytes) {
             t.write("/dir/staged.tmp", bytes);
             fs::rename(t.at("/dir/staged.tmp"), t.at("/dir/target.bin"));
         }},
        {"a link pointed elsewhere", "/link.bin",
         [](Test& t, const std::string& bytes) {
             t.write("/dir/target.bin", bytes);
             fs::create_symlink("dir/target.bin", t.at("/link.bin"));
         },
         [](Test& t, const std::string& bytes) {
             t.write("/dir/other.bin", bytes);
             fs::create_symlink("dir/other.bin", t.at("/link.tmp"));
             fs::rename(t.at("/link.tmp"), t.at("/link.bin"));
         }},
    };
    return all;
}

/// Each change comes within the second of the read before it and keeps the size, so neither
/// times nor size need tell; the next request must still get the new bytes, and an unchanged
/// file twice in a row is read once. After the changes, the file and every directory on the way
/// to it are watched anew: the name moved away is seen as well.
void expectEveryChangeSeen(StaticFilesTest& t, size_t size, bool watched) {
    for (const Change& change : changes()) {
        SCOPED_TRACE(std::string(change.what) + ", " + std::to_string(size) + " bytes");
        // A tree removed while a file of it is open keeps its directories' watches until the file
        // closes: what the case before held goes first.
        t.mHeld.clear();
        fs::remove_all(t.mScratch.path());
        fs::create_directories(t.root());
        change.setUp(t, version("first", size));
        ASSERT_EQ(t.body(change.name), version("first", size));
        const int opens = gOpens;
        ASSERT_EQ(t.body(change.name), version("first", size));
        if (watched && std::string(change.name) != "/link.bin") {
            EXPECT_EQ(gOpens, opens) << "an unchanged, watched file is not read again";
        }
        for (const char* tag : {"second", "third"}) {
            change.change(t, version(tag, size));
            EXPECT_EQ(t.body(change.name), version(tag, size)) << tag;
            // Once more, from what was kept of the new version, watched anew.
            EXPECT_EQ(t.body(change.name), version(tag, size)) << tag;
        }
        fs::rename(t.at(change.name), t.at(std::string(change.name) + ".away"));
        EXPECT_EQ(t.body(change.name), "(none)") << "moved away";
    }
}

TEST_F(StaticFilesTest, EveryChangeIsSeenByTheNextRequest) {
    for (const size_t size : {size_t{100}, static_cast<size_t>(kCachedFileLimit) + 1}) {
        expectEveryChangeSeen(*this, size, true);
    }
}

TEST_F(UnwatchedStaticFilesTest, EveryChangeIsSeenByTheNextRequest) {
    testing::internal::CaptureStderr();
    for (const size_t size : {size_t{100}, static_cast<size_t>(kCachedFileLimit) + 1}) {
        expectEveryChangeSeen(*this, size, false);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_LE(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

TEST_F(UnwatchedStaticFilesTest, ASettledCopyIsServedOnlyWhileAStatShowsTheSameFile) {
    using Test = StaticFilesTest;
    const std::vector<Change> cases = {
        {"rewritten in place", "/in-place.txt", nullptr,
         [](Test& t, const std::string& bytes) { rewriteInPlace(t.at("/in-place.txt"), bytes); }},
        {"renamed over", "/renamed.txt", nullptr,
         [](Test& t, const std::string& bytes) {
             t.write("/staged.tmp", bytes);
             fs::rename(t.at("/staged.tmp"), t.at("/renamed.txt"));
         }},
        {"written through a link outside the web root", "/linked.txt", nullptr,
         [](Test& t, const std::string& bytes) {
             rewriteInPlace(t.mScratch.path() / "outside.txt", bytes);
         }},
        {"removed and made again", "/made-again.txt", nullptr,
         [](Test& t, const std::string& bytes) {
             fs::remove(t.at("/made-again.txt"));
             t.write("/made-again.txt", bytes);
         }},
    };
    for (const Change& change : cases) {
        if (std::string(change.name) != "/linked.txt") {
            write(change.name, version("first", 100));
        }
    }
    mScratch.write("outside.txt", version("first", 100));
    fs::create_hard_link(mScratch.path() / "outside.txt", at("/linked.txt"));
    // Kept only once a change could no longer hide within one timestamp tick.
    std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds + 1) + 100ms);

    for (const Change& change : cases) {
        SCOPED_TRACE(change.what);
        ASSERT_EQ(body(change.name), version("first", 100));
        const int opens = gOpens;
        ASSERT_EQ(body(change.name), version("first", 100));
        EXPECT_EQ(gOpens, opens) << "a settled copy is served after a stat alone";
        change.change(*this, version("second", 100));
        EXPECT_EQ(body(change.name), version("second", 100));
    }
}

// A directory on the way whose mode changed may now keep the server out: what is kept under it
// is looked at again.
TEST_F(StaticFilesTest, WhatIsKeptUnderADirectoryWhoseModeChangedIsLookedAtAgain) {
    write("/dir/f.txt", "kept");
    ASSERT_EQ(body("/dir/f.txt"), "kept");
    const int opens = gOpens;
    fs::permissions(at("/dir"), fs::perms::none);
    if (::geteuid() == 0) {
        // Root is let in anyway.
        EXPECT_EQ(body("/dir/f.txt"), "kept");
        EXPECT_EQ(gOpens, opens + 1);
    } else {
        EXPECT_EQ(body("/dir/f.txt"), "(none)");
    }
    fs::permissions(at("/dir"), fs::perms::owner_all);
    EXPECT_EQ(body("/dir/f.txt"), "kept");
}

// Unmounted, a file system reports nothing but the end of its watches; what the names show then
// is what lay under it. Needs a mount namespace of its own (root, or CAP_SYS_ADMIN).
TEST_F(StaticFilesTest, WhatWasKeptOfAFileSystemUnmountedIsDropped) {
    if (::unshare(CLONE_NEWNS) != 0) {
        GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
    }
    // Nothing done here reaches the machine's other mounts.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    write("/mnt/under.txt", "under the mount");
    ASSERT_EQ(::mount("orvane-test", at("/mnt").c_str(), "tmpfs", 0, "size=1m"), 0);
    const Mounted mounted{at("/mnt")};
    write("/mnt/f.txt", "on the mount");
    ASSERT_EQ(body("/mnt/f.txt"), "on the mount");
    ASSERT_EQ(::umount(at("/mnt").c_str()), 0);
    EXPECT_EQ(body("/mnt/f.txt"), "(none)");
    EXPECT_EQ(body("/mnt/under.txt"), "under the mount");
}

TEST_F(StaticFilesTest, ReportsLostToAFullQueueDropEverythingKept) {
    write("/kept.txt", "first");
    write("/busy.txt", "busy");
    ASSERT_EQ(body("/kept.txt"), "first");
    ASSERT_EQ(body("/busy.txt"), "busy");
    int queued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    ASSERT_GT(queued, 0);
    // Alternating reports, none read meanwhile, so that none merges with the one before it: the
    // queue fills, and the report of the rewrite after it is lost.
    const int fd = ::open(at("/busy.txt").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < queued; ++i) {
        ASSERT_EQ(::pwrite(fd, "b", 1, 0), 1);
        ASSERT_EQ(::fchmod(fd, i % 2 == 0 ? 0600 : 0644), 0);
    }
    ::close(fd);
    rewriteInPlace(at("/kept.txt"), "fresh");
    EXPECT_EQ(body("/kept.txt"), "fresh");
}

TEST_F(StaticFilesTest, GoneOrNotARegularFileIsNotServable) {
    write("/f.txt", "kept");
    ASSERT_EQ(body("/f.txt"), "kept");
    fs::remove(at("/f.txt"));
    EXPECT_EQ(body("/f.txt"), "(none)");
    fs::create_directory(at("/f.txt"));
    EXPECT_EQ(body("/f.txt"), "(none)");
    fs::remove(at("/f.txt"));
    ASSERT_EQ(::mkfifo(at("/f.txt").c_str(), 0600), 0);
    EXPECT_EQ(body("/f.txt"), "(none)");
}

TEST_F(StaticFilesTest, OutOfDescriptorsIsUnavailableNotGone) {
    StaticFiles failing([](const char*, int) {
        errno = EMFILE;
        return -1;
    });
    write("/f.txt", "there");
    const StaticFiles::File file = failing.open(root().string(), "/f.txt");
    EXPECT_EQ(file.outcome, StaticFiles::Outcome::Unavailable);
    EXPECT_EQ(file.error, EMFILE);
}

const std::string kLarge(static_cast<size_t>(kCachedFileLimit) + 1, 'L');

TEST_F(StaticFilesTest, AKeptDescriptorIsGivenBackAfterTheIdleLimit) {
    write("/big.bin", kLarge);
    ASSERT_EQ(body("/big.bin"), kLarge);
    EXPECT_EQ(descriptorsOn(at("/big.bin")), 1) << "kept for the next request";
    advance(kKeptDescriptorIdle / 2);
    ASSERT_EQ(body("/big.bin"), kLarge);
    // Unused for the idle limit from the last request, not the first.
    advance(kKeptDescriptorIdle - 1ms);
    EXPECT_EQ(descriptorsOn(at("/big.bin")), 1);
    advance(2ms);
    EXPECT_EQ(descriptorsOn(at("/big.bin")), 0);
    EXPECT_EQ(body("/big.bin"), kLarge);
}

TEST_F(StaticFilesTest, NoDescriptorIsKeptForARemovedFileButADownloadKeepsItsOwn) {
    write("/big.bin", kLarge);
    StaticFiles::File download = open("/big.bin");
    ASSERT_TRUE(std::holds_alternative<StaticFiles::Descriptor>(download.content));
    fs::remove(at("/big.bin"));
    mLoop.runTurn(0ms);
    EXPECT_EQ(descriptorsOn(at("/big.bin")), 1) << "the download's";
    EXPECT_EQ(std::get<StaticFiles::Descriptor>(download.content)->readFromStart(kLarge.size()),
              kLarge);
    download = {};
    EXPECT_EQ(descriptorsOn(at("/big.bin")), 0);
}

TEST_F(FewDescriptorsTest, TheOneServedLeastRecentlyIsGivenBackFirst) {
    for (const char* name : {"/a.bin", "/b.bin", "/c.bin"}) {
        write(name, kLarge);
    }
    for (const char* name : {"/a.bin", "/b.bin", "/a.bin", "/c.bin"}) {
        ASSERT_EQ(body(name), kLarge) << name;
    }
    EXPECT_EQ(descriptorsOn(at("/a.bin")), 1);
    EXPECT_EQ(descriptorsOn(at("/b.bin")), 0);
    EXPECT_EQ(descriptorsOn(at("/c.bin")), 1);
    // Its own idle limit: 3 seconds.
    advance(3s + 1ms);
    EXPECT_EQ(descriptorsOn(at("/a.bin")) + descriptorsOn(at("/c.bin")), 0);
}

TEST_F(FewDescriptorsTest, ADescriptorGivenBackLeavesItsPlaceToTheNext) {
    for (const char* name : {"/a.bin", "/b.bin", "/c.bin", "/d.bin"}) {
        write(name, kLarge);
    }
    ASSERT_EQ(body("/a.bin"), kLarge);
    ASSERT_EQ(body("/b.bin"), kLarge);
    fs::remove(at("/a.bin"));
    ASSERT_EQ(body("/c.bin"), kLarge);
    EXPECT_EQ(descriptorsOn(at("/b.bin")), 1) << "the place of the removed file was free";
    EXPECT_EQ(descriptorsOn(at("/c.bin")), 1);
    ASSERT_EQ(body("/d.bin"), kLarge);
    EXPECT_EQ(descriptorsOn(at("/b.bin")), 0);
    EXPECT_EQ(descriptorsOn(at("/c.bin")) + descriptorsOn(at("/d.bin")), 2);
}

/// A second worker: its own loop on the same clock, its own reader of the same files.
struct OtherWorker {
    explicit OtherWorker(StaticFilesTest& t) : loop(t.mClock.source()), reader(t.mFiles, loop) {}
    net::EventLoop loop;
    StaticFiles::Reader reader;
};

/// inotify instances of this process, and the watches they hold.
std::pair<int, int> inotifyUse() {
    int instances = 0;
    int watches = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:inotify") {
            continue;
        }
        ++instances;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            watches += line.rfind("inotify wd:", 0) == 0;
        }
    }
    return {instances, watches};
}

/// Whether two workers serve one kept file: the very same bytes, or the same file open in a
/// description of each worker's own, so that their sends share no reference count.
::testing::AssertionResult sameKept(const StaticFiles::File& a, const StaticFiles::File& b) {
    if (const auto* bytes = std::get_if<StaticFiles::Bytes>(&a.content)) {
        if (bytes->get() != std::get<StaticFiles::Bytes>(b.content).get()) {
            return ::testing::AssertionFailure() << "bytes of their own";
        }
        return ::testing::AssertionSuccess();
    }
    const int fdA = std::get<StaticFiles::Descriptor>(a.content)->fd();
    const int fdB = std::get<StaticFiles::Descriptor>(b.content)->fd();
    struct stat statA {};
    struct stat statB {};
    if (::fstat(fdA, &statA) != 0 || ::fstat(fdB, &statB) != 0 || statA.st_ino != statB.st_ino ||
        statA.st_dev != statB.st_dev) {
        return ::testing::AssertionFailure() << "not the same file";
    }
    if (fdA == fdB) {
        return ::testing::AssertionFailure() << "one description for both";
    }
    return ::testing::AssertionSuccess();
}

// One record per name, one watch over the tree: a second worker neither reads the file again
// nor watches anything more, and a report read on either loop reaches what both serve, before
// the other loop ran anything: its next request does not take its own references.
TEST_F(StaticFilesTest, OneWatchAndOneRecordServeEveryWorker) {
    for (const size_t size : {size_t{100}, kLarge.size()}) {
        SCOPED_TRACE(size);
        write("/dir/a.txt", version("first", size));
        ASSERT_EQ(body("/dir/a.txt"), version("first", size));
        const auto used = inotifyUse();
        OtherWorker other(*this);
        const int opens = gOpens;
        const StaticFiles::File there = open("/dir/a.txt", other.loop, other.reader);
        ASSERT_EQ(bodyOf(there), version("first", size));
        EXPECT_EQ(gOpens, opens) << "read once for both workers";
        EXPECT_TRUE(sameKept(there, open("/dir/a.txt")));
        EXPECT_EQ(inotifyUse(), used) << "no second instance, no watch more";

        // Read by the other worker's loop alone, the report reaches this worker's next request.
        rewriteInPlace(at("/dir/a.txt"), version("fresh", size));
        other.loop.runTurn(0ms);
        EXPECT_EQ(bodyOf(mReader.open(root().string(), "/dir/a.txt")), version("fresh", size));
    }
}

// Four workers serve one file while it is replaced over and over; each answers whole versions
// only, and the last one once it was in place before the request came.
TEST_F(StaticFilesTest, WorkersOnTheirThreadsServeWholeVersionsAndTheLatest) {
    constexpr int kVersions = 200;
    write("/a.txt", version("v0", 100));
    std::atomic<bool> last{false};
    std::vector<std::thread> workers;
    std::vector<std::string> failures(4);
    for (size_t w = 0; w < failures.size(); ++w) {
        workers.emplace_back([&, w] {
            net::EventLoop loop;
            StaticFiles::Reader reader(mFiles, loop);
            for (bool done = false; !done;) {
                done = last.load(std::memory_order_acquire);
                loop.runTurn(0ms);
                const std::string got = bodyOf(reader.open(root().string(), "/a.txt"));
                if (got.size() != 100 || got[0] != 'v') {
                    failures[w] = "not a whole version: " + got;
                    return;
                }
                if (done && got != version("v" + std::to_string(kVersions), 100)) {
                    failures[w] = "an old version after the last was in place: " + got;
                }
            }
        });
    }
    for (int v = 1; v <= kVersions; ++v) {
        write("/staged.tmp", version("v" + std::to_string(v), 100));
        fs::rename(at("/staged.tmp"), at("/a.txt"));
    }
    last.store(true, std::memory_order_release);
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (const std::string& failure : failures) {
        EXPECT_EQ(failure, "");
    }
}

/// Small files kept within `bytes`, charged to a budget of `budget`.
class FewBytesTest : public StaticFilesTest {
protected:
    explicit FewBytesTest(size_t bytes = 300)
        : StaticFilesTest(&::inotify_add_watch, {bytes, 8, 5s}) {}
    /// Whether a request for `name` now is answered from what is kept.
    bool kept(const std::string& name) {
        const int opens = gOpens;
        EXPECT_EQ(body(name), version(name, 100));
        return gOpens == opens;
    }
    void writeAll(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            write(name, version(name, 100));
        }
    }
};

// Past the bound of kept bytes, or where the budget refuses them, the contents served least
// recently give way, and only those.
TEST_F(FewBytesTest, TheContentsServedLeastRecentlyGiveWayFirst) {
    writeAll({"/a.txt", "/b.txt", "/c.txt", "/d.txt"});
    struct Case {
        const char* what;
        size_t budget;
    };
    for (const Case& c :
         {Case{"the bound of kept bytes", 64 * 1024 * 1024}, Case{"a budget that refuses", 250}}) {
        SCOPED_TRACE(c.what);
        net::MemoryBudget budget(c.budget);
        StaticFiles files(&countedOpen, &::inotify_add_watch, {300, 8, 5s}, budget);
        StaticFiles::Reader reader(files, mLoop);
        const auto served = [&](const std::string& name) {
            const int opens = gOpens;
            EXPECT_EQ(bodyOf(reader.open(root().string(), name)), version(name, 100)) << name;
            return gOpens == opens;
        };
        const size_t room = c.budget < 300 ? 2 : 3;
        // a, b (and c) kept; a served again; d comes: b goes, a stays.
        for (const char* name : {"/a.txt", "/b.txt", "/c.txt", "/a.txt"}) {
            served(name);
        }
        served("/d.txt");
        EXPECT_EQ(files.keptBytes(), room * 100);
        EXPECT_TRUE(served("/a.txt")) << "served last but one";
        EXPECT_TRUE(served("/d.txt"));
        EXPECT_FALSE(served("/b.txt")) << "served least recently";
    }
}

/// Whether `budget` holds what `files` keep, and no more than one block of credit beyond.
::testing::AssertionResult chargedFor(const net::MemoryBudget& budget, const StaticFiles& files) {
    const size_t kept = files.keptBytes();
    if (budget.used() < kept || budget.used() > kept + net::kMemoryCreditBlock) {
        return ::testing::AssertionFailure()
               << budget.used() << " charged for " << kept << " bytes kept";
    }
    return ::testing::AssertionSuccess();
}

// What is kept is charged while kept: given back when a report drops it, when the budget is
// past its limit (the cache gives way to clients), and when the files go.
TEST_F(FewBytesTest, KeptBytesAreChargedAndGivenBack) {
    writeAll({"/a.txt", "/b.txt"});
    ASSERT_TRUE(!kept("/a.txt"));
    ASSERT_TRUE(!kept("/b.txt"));
    EXPECT_EQ(mFiles.keptBytes(), 200u);
    EXPECT_TRUE(chargedFor(mBudget, mFiles));

    rewriteInPlace(at("/a.txt"), version("/a.txt", 100));
    mLoop.runTurn(0ms);
    EXPECT_EQ(mFiles.keptBytes(), 100u) << "dropped by the report";
    EXPECT_TRUE(chargedFor(mBudget, mFiles));

    // At the limit, by output that cannot be refused: the next request gives way, its own
    // file's bytes included, and nothing is kept while the budget stays full.
    const size_t forced = 64 * 1024 * 1024;
    mBudget.force(forced);
    EXPECT_FALSE(kept("/b.txt"));
    EXPECT_FALSE(kept("/a.txt"));
    EXPECT_EQ(mFiles.keptBytes(), 0u);
    EXPECT_EQ(mBudget.used(), forced);
    mBudget.give(forced);

    {
        StaticFiles files(&countedOpen, &::inotify_add_watch, {}, mBudget);
        ASSERT_EQ(bodyOf(files.open(root().string(), "/b.txt")), version("/b.txt", 100));
        ASSERT_EQ(files.keptBytes(), 100u);
        ASSERT_GE(mBudget.used(), 100u);
    }
    EXPECT_EQ(mBudget.used(), 0u) << "given back with the files";
}

/// What `file` serves, as a reference that does not keep it.
std::weak_ptr<const void> watching(const StaticFiles::File& file) {
    if (const auto* bytes = std::get_if<StaticFiles::Bytes>(&file.content)) {
        return *bytes;
    }
    return std::get<StaticFiles::Descriptor>(file.content);
}

// A worker serves what it was served before from references of its own; once the module drops
// the record (a report read on another loop, here), a job on that worker's loop lets them go,
// with no request of its own: no old descriptor stays open, no dropped bytes stay held.
TEST_F(StaticFilesTest, WhatAWorkerHoldsOfADroppedFileGoesByAJobOnItsLoop) {
    for (const size_t size : {size_t{100}, kLarge.size()}) {
        SCOPED_TRACE(size);
        write("/a.bin", version("first", size));
        OtherWorker other(*this);
        ASSERT_EQ(bodyOf(open("/a.bin", other.loop, other.reader)), version("first", size));
        const StaticFiles::File hit = other.reader.open(root().string(), "/a.bin");
        ASSERT_EQ(bodyOf(hit), version("first", size));
        const std::weak_ptr<const void> held = watching(hit);
        ASSERT_TRUE(!held.expired());

        write("/staged.tmp", version("second", size));
        fs::rename(at("/staged.tmp"), at("/a.bin"));
        mLoop.runTurn(0ms);
        EXPECT_EQ(body("/a.bin"), version("second", size)) << "read on this loop";
        other.loop.runTurn(0ms);
        EXPECT_TRUE(!held.expired()) << "the response still sends it";
        EXPECT_EQ(held.use_count(), 1) << "the other worker let go of its own";
        if (size == kLarge.size()) {
            EXPECT_EQ(descriptorsOn(at("/a.bin"), true), 1) << "the old file's, its response's";
        }
        EXPECT_EQ(bodyOf(other.reader.open(root().string(), "/a.bin")), version("second", size));
    }
}

// A kept descriptor is timed by the requests of the first worker that served it: given back
// once idle there, or once that worker goes.
TEST_F(StaticFilesTest, AKeptDescriptorIsTimedOnTheWorkerThatKeptIt) {
    write("/big.bin", kLarge);
    const auto half = std::chrono::milliseconds(kKeptDescriptorIdle) / 2;
    {
        OtherWorker other(*this);
        ASSERT_EQ(bodyOf(open("/big.bin", other.loop, other.reader)), kLarge);
        advance(half);
        ASSERT_EQ(body("/big.bin"), kLarge);
        mClock.advance(half + 1ms);
        other.loop.runTurn(0ms);
        // This worker's reference goes by the job posted to its loop.
        mLoop.runTurn(0ms);
        EXPECT_EQ(descriptorsOn(at("/big.bin")), 0) << "idle on the worker that kept it";
        ASSERT_EQ(body("/big.bin"), kLarge);
        ASSERT_EQ(bodyOf(open("/big.bin", other.loop, other.reader)), kLarge);
    }
    EXPECT_EQ(descriptorsOn(at("/big.bin")), 1) << "kept by this worker, which stays";
    advance(kKeptDescriptorIdle + 1ms);
    EXPECT_EQ(descriptorsOn(at("/big.bin")), 0);
    {
        OtherWorker other(*this);
        ASSERT_EQ(bodyOf(open("/big.bin", other.loop, other.reader)), kLarge);
        ASSERT_EQ(descriptorsOn(at("/big.bin")), 1);
    }
    EXPECT_EQ(descriptorsOn(at("/big.bin")), 0) << "its worker went";
}

} // namespace
