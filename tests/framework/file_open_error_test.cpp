#include "framework/file_content_cache.h"

#include "framework_test_support.h"
#include "net/event_loop.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using fwtest::ScratchDir;

/// What the next open fails with; 0 opens for real.
int gOpenError = 0;

int openOrFail(const char* path, int flags) {
    if (gOpenError != 0) {
        errno = gOpenError;
        return -1;
    }
    return ::open(path, flags);
}

// The 404 page is for a file that is gone or can never be served; one that cannot be opened now
// is reported apart, so the dispatch ends the connection instead. Neither is remembered.
TEST(FileOpenErrorTest, OnlyWhatIsGoneOrNeverServableIsNotFoundAndNoFailureIsKept) {
    ScratchDir www;
    const std::string small = "small";
    const std::string large(64 * 1024, 'L');
    www.write("small.txt", small);
    www.write("large.bin", large);
    www.mkdir("dir");
    struct Case {
        const char* name;
        const char* file;
        int error;
        bool notFound;
    };
    for (const Case& c :
         {Case{"ENOENT", "small.txt", ENOENT, true}, Case{"ENOTDIR", "large.bin", ENOTDIR, true},
          Case{"EACCES", "small.txt", EACCES, true}, Case{"a directory", "dir", 0, true},
          Case{"EMFILE", "small.txt", EMFILE, false}, Case{"ENFILE", "large.bin", ENFILE, false},
          Case{"ENOMEM", "small.txt", ENOMEM, false}, Case{"EIO", "large.bin", EIO, false}}) {
        SCOPED_TRACE(c.name);
        net::EventLoop loop;
        FileContentCache cache(loop, &openOrFail);
        const std::string name = std::string("/") + c.file;

        gOpenError = c.error;
        const FileContentCache::File failed = cache.open(www.str(), name);
        EXPECT_FALSE(failed.servable);
        EXPECT_FALSE(failed.bytes || failed.handle);
        EXPECT_EQ(failed.unavailable, !c.notFound);
        if (failed.unavailable) {
            EXPECT_EQ(failed.error, c.error);
        }

        gOpenError = 0;
        const FileContentCache::File later = cache.open(www.str(), name);
        if (c.error == 0) {
            EXPECT_FALSE(later.servable);
            continue;
        }
        ASSERT_TRUE(later.servable);
        const std::string& want = c.file == std::string("small.txt") ? small : large;
        EXPECT_EQ(later.size, want.size());
        if (later.bytes) {
            EXPECT_EQ(*later.bytes, want);
        } else {
            EXPECT_TRUE(later.handle && later.handle->fd() >= 0);
        }
    }
}

} // namespace
