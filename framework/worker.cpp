#include "framework/worker.h"

#include <fcntl.h>

#include <cerrno>

namespace {
thread_local Worker* tCurrent = nullptr;

/// The cache of a thread that runs no loop: nothing would ever read its inotify reports, so it
/// watches nothing, and a stat vouches for whatever it keeps, on every request.
struct Unwatched {
    net::EventLoop loop;
    FileContentCache files{loop, [](const char* path, int flags) { return ::open(path, flags); },
                           [](int, const char*, uint32_t) {
                               errno = ENOENT;
                               return -1;
                           }};
};
} // namespace

Worker::Worker(net::EventLoop& loop) : mFiles(loop), mTrace(loop) { tCurrent = this; }

Worker::~Worker() {
    if (tCurrent == this) {
        tCurrent = nullptr;
    }
}

Worker* Worker::current() { return tCurrent; }

FileContentCache& Worker::file_cache() {
    if (tCurrent != nullptr) {
        return tCurrent->mFiles;
    }
    thread_local Unwatched unwatched;
    return unwatched.files;
}
