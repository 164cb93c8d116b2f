#pragma once

#include "framework/request.h"
#include "framework/static/static_files.h"
#include "framework/timer.h"
#include "framework/trace/trace_writer.h"
#include "net/loop/event_loop.h"

#include <chrono>
#include <functional>
#include <vector>

/// What one worker of the server owns: the request records of its callbacks, its reading of the
/// static files' reports and its batch of trace lines. Made on its loop's thread before the loop's
/// first connection, destroyed with the loop, and used only on that thread, where every callback of
/// its connections runs: they reach it as Worker::current(), with no lookup through the session.
class Worker final : public net::EventLoop::Local {
public:
    explicit Worker(net::EventLoop& loop);
    /// Frees the records it pooled.
    ~Worker() override;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    /// The worker made last on the calling thread; nullptr on a thread that made none.
    static Worker* current();

    /// A pooled record, the one given back last, or a new one. The request road's records come
    /// from here, not from the RequestPool, whose one lock every worker would take twice a request.
    Request* take_request();
    /// Resets `request` and pools it.
    void give_back(Request* request);

    /// Runs `job` on this worker's loop once, `delay` from now. Any thread.
    Timer run_after(std::chrono::steady_clock::duration delay, std::function<void()> job);
    /// Runs `job` on this worker's loop every `interval`, the first time one interval from now;
    /// runs it missed while the loop was busy are skipped, not made up. Any thread.
    Timer run_every(std::chrono::steady_clock::duration interval, std::function<void()> job);
    /// What reaches this worker's loop from any thread: post() a job to it.
    const std::shared_ptr<net::LoopHandle>& loop() const { return mLoop.handle(); }

    /// The process's static files as this worker's requests open them.
    StaticFiles::Reader& static_files() { return mStaticFiles; }
    TraceWriter& trace() { return mTrace; }

private:
    Timer schedule(std::chrono::steady_clock::duration delay,
                   std::chrono::steady_clock::duration interval, std::function<void()> job);

    net::EventLoop& mLoop;
    std::vector<Request*> mRequests;
    StaticFiles::Reader mStaticFiles;
    TraceWriter mTrace;
};
