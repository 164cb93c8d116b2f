#include "net/stream/file_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// What a response built from a file carries, and what the cache takes as a small file's
// contents: never more than asked, never more than the file holds, and a shorter result is how
// a file that shrank shows.
TEST(FileHandleTest, ReadsFromTheStartNoMoreThanAskedNorThanTheFileHolds) {
    char name[] = "/tmp/orvane-file-handle-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    const std::string bytes("ab\0cd", 5);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const net::FileHandle file(fd);
    struct Case {
        uint64_t asked;
        std::string got;
    };
    for (const Case& c :
         {Case{0, ""}, Case{3, bytes.substr(0, 3)}, Case{5, bytes}, Case{8, bytes}}) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(file.readFromStart(c.asked), c.got);
    }
}

} // namespace
