#pragma once

#include "net/event_loop.h"

#include <cstddef>
#include <string>
#include <string_view>

/// One worker's part of the WebSocket trace on standard output. The two lines of each message
/// are gathered in the worker's batch and written before any output the worker queued
/// meanwhile, so a message's lines are out before its echo leaves. A batch is written whole,
/// however the descriptor behaves (short writes, EINTR, EAGAIN), and no other worker's lines come
/// between a message's two lines.
class TraceWriter {
public:
    explicit TraceWriter(net::EventLoop& loop);
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    /// Adds one message's lines to the batch.
    void add(int opcode, std::string_view payload);
    /// Writes the batch.
    void flush();

    /// Writes one message's lines at once: for a message handled on no worker's thread.
    static void write_now(int opcode, std::string_view payload);

private:
    static size_t appendHead(char* out, size_t size, int opcode);
    /// Writes all of `pieces` to standard output, or gives up when it is gone for good.
    static void writeAll(struct iovec* pieces, int count, bool alone);

    net::EventLoop& mLoop;
    std::string mBatch;
};
