#pragma once

#include "framework/file_content_cache.h"
#include "framework/request.h"
#include "framework/trace_writer.h"
#include "net/event_loop.h"

#include <vector>

namespace net {
class HttpSession;
} // namespace net

/// What one worker of the server owns: its free list of request records, the contents of the
/// files it served, its batch of trace lines. Made with the worker's loop and destroyed with it;
/// reached through the loop a session lives on, and used only on that loop's thread.
class Worker final : public net::EventLoop::Local {
public:
    explicit Worker(net::EventLoop& loop);
    /// Frees the records it pooled.
    ~Worker() override;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    /// The worker of the loop `session` lives on, when called on that loop's thread; nullptr
    /// elsewhere, and for a session on no worker's loop.
    static Worker* of(const net::HttpSession& session);

    /// A pooled record, the one given back last, or a new one.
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
