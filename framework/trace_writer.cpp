#include "framework/trace_writer.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace {
/// Payloads up to this size are copied into the batch; larger ones are written from where they
/// are, after the batch.
constexpr size_t kCopiedPayloadLimit = 64 * 1024;

/// Batches that one write can carry whole (a pipe writes up to PIPE_BUF bytes at once) share this
/// lock; a larger one, written in several pieces, holds it alone, so no other worker's lines can
/// come between its pieces. Workers writing small batches never wait for each other.
std::shared_mutex gOutputLock;

char gNewline = '\n';
} // namespace

thread_local std::string TraceWriter::tBatch;

bool TraceWriter::add(int opcode, std::string_view payload) {
    const bool first = tBatch.empty();
    char head[48];
    const int headLength =
        std::snprintf(head, sizeof head, "frame enter of type:%d\npayload is:", opcode);
    if (payload.size() <= kCopiedPayloadLimit) {
        tBatch.append(head, static_cast<size_t>(headLength)).append(payload).push_back('\n');
        return first;
    }
    iovec pieces[] = {{tBatch.data(), tBatch.size()},
                      {head, static_cast<size_t>(headLength)},
                      {const_cast<char*>(payload.data()), payload.size()},
                      {&gNewline, 1}};
    {
        std::unique_lock<std::shared_mutex> lock(gOutputLock);
        writeAll(pieces, 4);
    }
    tBatch.clear();
    return first;
}

void TraceWriter::flush() {
    if (tBatch.empty()) {
        return;
    }
    iovec piece{tBatch.data(), tBatch.size()};
    if (tBatch.size() <= PIPE_BUF) {
        std::shared_lock<std::shared_mutex> lock(gOutputLock);
        writeAll(&piece, 1);
    } else {
        std::unique_lock<std::shared_mutex> lock(gOutputLock);
        writeAll(&piece, 1);
    }
    tBatch.clear();
    if (tBatch.capacity() > kCopiedPayloadLimit) {
        std::string().swap(tBatch);
    }
}

void TraceWriter::writeAll(iovec* pieces, int count) {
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
