/*
 * Injects open errors into StaticFiles and checks which ones come back as Missing and which as
 * Unavailable. The test sets gOpenError, openOrFail turns it into a failed open, and the cache
 * must classify what it sees. Each case then clears the error and asks the same cache for the same
 * name, so a remembered failure would show.
 */
#include "framework/static/static_files.h"

#include "framework_test_support.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <variant>

namespace {

using fwtest::ScratchDir;

/// What the next open fails with; 0 opens for real.
int gOpenError = 0;

// Fails the way ::open does, with -1 and errno set, so the caller goes through its ordinary error
// path; the path itself is not touched then.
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
    // The directory case injects nothing: its open is real, and the refusal has to come from what
    // the name turns out to be.
    for (const Case& c :
         {Case{"ENOENT", "small.txt", ENOENT, true}, Case{"ENOTDIR", "large.bin", ENOTDIR, true},
          Case{"EACCES", "small.txt", EACCES, true}, Case{"a directory", "dir", 0, true},
          Case{"EMFILE", "small.txt", EMFILE, false}, Case{"ENFILE", "large.bin", ENFILE, false},
          Case{"ENOMEM", "small.txt", ENOMEM, false}, Case{"EIO", "large.bin", EIO, false}}) {
        SCOPED_TRACE(c.name);
        // A new cache for each case, so that nothing kept for small.txt in one can answer the
        // next.
        StaticFiles cache(&openOrFail);
        const std::string name = std::string("/") + c.file;

        gOpenError = c.error;
        const StaticFiles::File failed = cache.open(www.str(), name);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(failed.content));
        EXPECT_EQ(failed.outcome,
                  c.notFound ? StaticFiles::Outcome::Missing : StaticFiles::Outcome::Unavailable);
        if (!c.notFound) {
            EXPECT_EQ(failed.error, c.error);
        }

        gOpenError = 0;
        const StaticFiles::File later = cache.open(www.str(), name);
        // With no injected error to lift, the directory stays Missing the second time too.
        if (c.error == 0) {
            EXPECT_EQ(later.outcome, StaticFiles::Outcome::Missing);
            continue;
        }
        ASSERT_EQ(later.outcome, StaticFiles::Outcome::Servable);
        const std::string& want = c.file == std::string("small.txt") ? small : large;
        EXPECT_EQ(later.size, want.size());
        if (const auto* bytes = std::get_if<StaticFiles::Bytes>(&later.content)) {
            EXPECT_EQ(**bytes, want);
        } else {
            const auto& handle = std::get<StaticFiles::Descriptor>(later.content);
            EXPECT_TRUE(handle && handle->fd() >= 0);
        }
    }
}

} // namespace
