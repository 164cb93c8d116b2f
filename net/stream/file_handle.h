#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>

namespace net {

/// An open file descriptor, closed when the handle goes. Shared between a response and the send
/// queue that streams the file, so the file stays open exactly as long as it is needed.
class FileHandle {
public:
    explicit FileHandle(int fd) : mFd(fd) {}
    ~FileHandle() {
        if (mFd >= 0) {
            ::close(mFd);
        }
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int fd() const { return mFd; }
    /// The first `size` bytes, as the connection sends them; fewer where the file ends sooner or
    /// a read fails.
    std::string readFromStart(uint64_t size) const;

private:
    int mFd;
};

} // namespace net
