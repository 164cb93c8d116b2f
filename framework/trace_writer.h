#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// The WebSocket trace on standard output. Each worker gathers the two lines of its messages in a
/// batch of its own and writes the batch in one go: whole, however the descriptor behaves (short
/// writes, EINTR, EAGAIN), and so that no other worker's lines can come between a message's two
/// lines, even where the output is a pipe and the batch is larger than the pipe writes at once.
class TraceWriter {
public:
    /// Adds one message's lines to this thread's batch; true when the batch was empty before, so
    /// the caller knows a flush must be arranged.
    static bool add(int opcode, std::string_view payload);
    /// Writes this thread's batch to standard output.
    static void flush();

private:
    /// Writes all of `pieces` to standard output, or gives up when it is gone for good.
    static void writeAll(struct iovec* pieces, int count);

    static thread_local std::string tBatch;
};
