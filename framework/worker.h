#pragma once

#include "framework/file_content_cache.h"
#include "framework/request.h"
#include "framework/trace_writer.h"
#include "net/event_loop.h"

#include <vector>

/// What one worker of the server owns: the request records of its callbacks, the contents of the
/// files it served and its batch of trace lines. Made on its loop's thread before the loop's first
/// connection, destroyed with the loop, and used only on that thread, where every callback of its
/// connections runs: they reach it as Worker::current(), with no lookup through the session.
class Worker final : public net::EventLoop::Local {
public:
    explicit Worker(net::EventLoop& loop);
    /// Frees the records it pooled.
    ~Worker() override;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    /// The worker made last on the calling thread; nullptr on a thread that made none.
    static Worker* current();
    /// The calling thread's cache of files: its worker's, or, on a thread with no worker (a
    /// site's own test that dispatches a request itself), one of the thread's own.
    static FileContentCache& file_cache();

    /// A pooled record, the one given back last, or a new one. The request road's records come
    /// from here, not from the RequestPool, whose one lock every worker would take twice a request.
    Request* take_request();
    /// Resets `request` and pools it.
    void give_back(Request* request);

    FileContentCache& files() { return mFiles; }
    TraceWriter& trace() { return mTrace; }

private:
    std::vector<Request*> mRequests;
    FileContentCache mFiles;
    TraceWriter mTrace;
};
