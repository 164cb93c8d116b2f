#pragma once

#include <unistd.h>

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

private:
    int mFd;
};

} // namespace net
