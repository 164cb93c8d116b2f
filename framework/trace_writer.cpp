#include "framework/trace_writer.h"

#include "framework/limits.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace {
/// Batches that one write can carry whole (a pipe writes up to PIPE_BUF bytes at once) share this
/// lock; a larger one, written in several pieces, holds it alone, so no other worker's lines can
/// come between its pieces. Workers writing small batches never wait for each other.
std::shared_mutex gOutputLock;

char gNewline = '\n';
} // namespace

TraceWriter::TraceWriter(net::EventLoop& loop) : mLoop(loop) {}

size_t TraceWriter::appendHead(char* out, size_t size, int opcode) {
    const int length = std::snprintf(out, size, "frame enter of type:%d\npayload is:", opcode);
    return static_cast<size_t>(length);
}

void TraceWriter::add(int opcode, std::string_view payload) {
    const bool first = mBatch.empty();
    char head[48];
    const size_t headLength = appendHead(head, sizeof head, opcode);
    if (payload.size() <= kTraceCopiedPayload) {
        mBatch.append(head, headLength).append(payload).push_back('\n');
    } else {
        iovec pieces[] = {{mBatch.data(), mBatch.size()},
                          {head, headLength},
                          {const_cast<char*>(payload.data()), payload.size()},
                          {&gNewline, 1}};
        writeAll(pieces, 4, true);
        mBatch.clear();
    }
    if (first && !mBatch.empty()) {
        mLoop.beforeWrites([this] { flush(); });
    }
}

void TraceWriter::flush() {
    if (mBatch.empty()) {
        return;
    }
    iovec piece{mBatch.data(), mBatch.size()};
    writeAll(&piece, 1, mBatch.size() > PIPE_BUF);
    mBatch.clear();
    if (mBatch.capacity() > kTraceCopiedPayload) {
        std::string().swap(mBatch);
    }
}

void TraceWriter::write_now(int opcode, std::string_view payload) {
    char head[48];
    const size_t headLength = appendHead(head, sizeof head, opcode);
    iovec pieces[] = {
        {head, headLength}, {const_cast<char*>(payload.data()), payload.size()}, {&gNewline, 1}};
    writeAll(pieces, 3, true);
}

void TraceWriter::writeAll(iovec* pieces, int count, bool alone) {
    std::unique_lock<std::shared_mutex> exclusive(gOutputLock, std::defer_lock);
    std::shared_lock<std::shared_mutex> shared(gOutputLock, std::defer_lock);
    if (alone) {
        exclusive.lock();
    } else {
        shared.lock();
    }
    while (count > 0) {
        const ssize_t wrote = ::writev(STDOUT_FILENO, pieces, count);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                // Someone made the descriptor non-blocking: wait until it takes more.
                pollfd out{STDOUT_FILENO, POLLOUT, 0};
                ::poll(&out, 1, -1);
                continue;
            }
            return;
        }
        size_t left = static_cast<size_t>(wrote);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
}
