#pragma once

#include "framework/trace/trace_output.h"
#include "net/loop/event_loop.h"
#include "net/memory/memory_account.h"
#include "net/stream/output_gate.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

/// One worker's part of the WebSocket trace on standard output. The two lines of each message
/// are gathered in the worker's batch, which is written once the loop's turn has handled all its
/// events, so that the messages of every connection of the turn go in one write (sooner when
/// full); each batch has a gate, opened once its lines are written, that the echoes of its
/// messages wait behind in their connections' queues, and leave within the same turn. The worker
/// never waits on the output.
class TraceWriter {
public:
    explicit TraceWriter(net::EventLoop& loop);
    /// Gives back the budget it holds and opens the gates it holds.
    ~TraceWriter();
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    /// Adds one message's lines to the trace. Returns the gate that opens once they are written
    /// (valid until the next call); null when the trace holds all that may wait, and the message
    /// is to come again once there is room (whenRoom).
    const std::shared_ptr<net::OutputGate>& add(int opcode, std::string_view payload);
    /// Runs `retry` once the trace has room again, after those asked before it.
    void whenRoom(std::function<void()> retry);
    /// Writes the batch, or hands it over to the output's writer.
    void flush();

private:
    struct Held {
        TraceOutput::Ticket ticket;
        std::shared_ptr<net::OutputGate> gate;
    };

    /// After a write: the batch's gate opens now, or once its ticket is out.
    void sent(TraceOutput::Ticket ticket, size_t bytes);
    /// On the worker: opens the gates of what is out, and runs the retries waiting for room.
    void onWritten();

    net::EventLoop& mLoop;
    std::string mBatch;
    /// The gate of the batch's messages; made with its first line.
    std::shared_ptr<net::OutputGate> mGate;
    /// The gate of the lines added last, handed out by reference: the messages of a batch share
    /// it without a count each.
    std::shared_ptr<net::OutputGate> mLastGate;
    std::deque<Held> mHeld;
    std::vector<std::function<void()>> mWaitingForRoom;
    /// The worker's share of the waiting-trace budget: what its batch holds, and a block of
    /// credit kept, so that tracing a message costs no shared counter on the way.
    net::MemoryAccount mAccount;
    net::EventLoop::MemberJob<TraceWriter, &TraceWriter::flush> mFlushJob{*this};
    /// Set while a wake-up is posted to the worker, so a burst of writes posts one.
    std::atomic<bool> mWakePosted{false};
    TraceOutput::Channel mChannel;
};
