#pragma once

#include "framework/trace_output.h"
#include "net/event_loop.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace net {
class HttpSession;
} // namespace net

/// One worker's part of the WebSocket trace on standard output. The two lines of each message
/// are gathered in the worker's batch and written before any output the worker queued
/// meanwhile, so that a message's lines are out before its echo leaves: when the output cannot
/// take them at once, the output of the connections they belong to is held until they are out.
/// The worker never waits on the output.
class TraceWriter {
public:
    explicit TraceWriter(net::EventLoop& loop);
    /// Gives back the budget it holds and lets held connections go.
    ~TraceWriter();
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    /// Adds one message of `session` to the trace, ahead of what the session sends next. False
    /// when the trace holds all that may wait: the caller keeps the message back, and this writer
    /// resumes the session once there is room.
    bool add(int opcode, std::string_view payload,
             const std::shared_ptr<net::HttpSession>& session);
    /// Writes the batch, or hands it over to the output's writer.
    void flush();

    /// Writes one message's lines, waiting as long as it takes: for a message handled on no
    /// worker's thread.
    static void write_now(int opcode, std::string_view payload);

private:
    using Owners = std::vector<std::weak_ptr<net::HttpSession>>;
    struct Held {
        TraceOutput::Ticket ticket;
        Owners owners;
    };

    /// Takes `bytes` of the waiting-trace budget, from the worker's credit first.
    bool admit(size_t bytes);
    /// What went out at once is credit again; what is above the worker's share goes back.
    void credit(size_t bytes);
    /// After a write: holds the owners' output while their lines wait in the queue.
    void sent(TraceOutput::Ticket ticket, size_t bytes, Owners owners);
    /// On the worker: lets go what is out, and retries the sessions kept back.
    void onWritten();

    net::EventLoop& mLoop;
    std::string mBatch;
    Owners mOwners; ///< the sessions whose lines are in the batch
    std::deque<Held> mHeld;
    std::vector<std::weak_ptr<net::HttpSession>> mKeptBack;
    size_t mCredit = 0;
    /// Set while a wake-up is posted to the worker, so a burst of writes posts one.
    std::atomic<bool> mWakePosted{false};
    TraceOutput::Channel mChannel;
};
