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
    for (Request* request : mRequests) {
        delete request;
    }
}

Worker* Worker::current() { return tCurrent; }

Request* Worker::take_request() {
    if (mRequests.empty()) {
        return new Request();
    }
    Request* request = mRequests.back();
    mRequests.pop_back();
    return request;
}

void Worker::give_back(Request* request) {
    request->reset();
    mRequests.push_back(request);
}

FileContentCache& Worker::file_cache() {
    if (tCurrent != nullptr) {
        return tCurrent->mFiles;
    }
    thread_local Unwatched unwatched;
    return unwatched.files;
}
