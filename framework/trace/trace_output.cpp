#include "framework/trace/trace_output.h"

#include "framework/limits.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {
size_t totalOf(const iovec* pieces, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        total += pieces[i].iov_len;
    }
    return total;
}
} // namespace

TraceOutput::Channel::Channel(Written written) : mWritten(std::move(written)) {}

TraceOutput::Channel::~Channel() {
    TraceOutput& output = instance();
    std::lock_guard<std::mutex> lock(output.mQueueLock);
    // Its batches still go out, in their turn; nobody is told.
    for (Batch& batch : output.mQueue) {
        if (batch.channel == this) {
            batch.channel = nullptr;
        }
    }
    auto& waiting = output.mWaitingForRoom;
    waiting.erase(std::remove(waiting.begin(), waiting.end(), this), waiting.end());
}

TraceOutput& TraceOutput::instance() {
    // Never destroyed: its writer thread may be waiting on a stalled output when the process
    // exits, and must find it still there.
    static TraceOutput* output = new TraceOutput();
    return *output;
}

TraceOutput::TraceOutput() : mBudget(kMaxWaitingTrace) {
    struct stat status {};
    if (::fstat(STDOUT_FILENO, &status) != 0) {
        mMode = Mode::Plain;
        return;
    }
    if (S_ISREG(status.st_mode)) {
        mMode = Mode::Plain;
    } else if (::isatty(STDOUT_FILENO) != 0) {
        // The terminal's own description is shared with the shell and every other program on it:
        // a description of our own is non-blocking without touching theirs.
        mFd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        mMode = mFd >= 0 ? Mode::Private : Mode::Queued;
        if (mFd < 0) {
            mFd = STDOUT_FILENO;
        }
    }
    if (S_ISFIFO(status.st_mode)) {
        mWholeUpTo = PIPE_BUF;
    } else if (S_ISCHR(status.st_mode) && major(status.st_rdev) == 1 &&
               minor(status.st_rdev) == 3) {
        // /dev/null takes every write whole.
        mWholeUpTo = SIZE_MAX;
    }
}

ssize_t TraceOutput::writeOnce(const iovec* pieces, int count) {
    for (;;) {
        ssize_t wrote = 0;
        switch (mMode) {
        case Mode::NoWait:
            wrote = ::pwritev2(mFd, pieces, count, -1, RWF_NOWAIT);
            if (wrote < 0 && errno == EOPNOTSUPP) {
                // This output cannot say "not now": from here on only the writer thread writes.
                mMode = Mode::Queued;
                errno = EAGAIN;
                return -1;
            }
            break;
        case Mode::Private:
        case Mode::Plain:
        case Mode::Queued: // only the writer thread, which may wait, writes it then
            wrote = ::writev(mFd, pieces, count);
            break;
        }
        if (wrote >= 0 || errno != EINTR) {
            return wrote;
        }
    }
}

void TraceOutput::waitWritable() {
    pollfd out{mFd, POLLOUT, 0};
    ::poll(&out, 1, mMode == Mode::Plain ? 0 : static_cast<int>(kTraceStallPoll.count()));
}

TraceOutput::Ticket TraceOutput::write(Channel& channel, const iovec* pieces, int count,
                                       size_t charged) {
    const size_t total = totalOf(pieces, count);
    Ticket ticket = 0;
    if (mMode == Mode::Queued) {
        // Only the writer thread writes, and may wait doing so: nothing to exclude, so no lock
        // that a worker could wait on.
        queue(channel, pieces, count, 0, charged, ticket);
        return ticket;
    }
    const bool direct = mQueueEmpty.load(std::memory_order_acquire);
    // Even what is only queued takes the lock: a remainder queued by a write that stopped
    // half-way must be the first in the queue, before anything queued after that write began.
    std::unique_lock<std::shared_mutex> alone(mWriteLock, std::defer_lock);
    std::shared_lock<std::shared_mutex> together(mWriteLock, std::defer_lock);
    if (direct && total > mWholeUpTo) {
        alone.lock();
    } else {
        together.lock();
    }
    // Straight out only while nothing is queued, which the writer thread writes piece by piece:
    // nothing may come between its pieces.
    if (direct && mMode != Mode::Queued && mQueueEmpty.load(std::memory_order_acquire)) {
        const ssize_t wrote = writeOnce(pieces, count);
        if (wrote == static_cast<ssize_t>(total)) {
            return 0;
        }
        if (wrote < 0 && errno != EAGAIN) {
            // Nobody can read it any more (EPIPE, EBADF): the trace is lost, the echo is not.
            return 0;
        }
        // The rest is queued before the lock goes, so nobody else writes in between.
        queue(channel, pieces, count, wrote > 0 ? static_cast<size_t>(wrote) : 0, charged, ticket);
        return ticket;
    }
    queue(channel, pieces, count, 0, charged, ticket);
    return ticket;
}

void TraceOutput::queue(Channel& channel, const iovec* pieces, int count, size_t skip,
                        size_t charged, Ticket& ticket) {
    Batch batch{&channel, 0, {}, charged};
    batch.bytes.reserve(totalOf(pieces, count) - skip);
    for (int i = 0; i < count; ++i) {
        const size_t from = std::min(skip, pieces[i].iov_len);
        skip -= from;
        batch.bytes.append(static_cast<const char*>(pieces[i].iov_base) + from,
                           pieces[i].iov_len - from);
    }
    std::lock_guard<std::mutex> lock(mQueueLock);
    batch.number = mNextNumber++;
    ticket = batch.number;
    mQueue.push_back(std::move(batch));
    mQueueEmpty.store(false, std::memory_order_release);
    if (!mWriter.joinable()) {
        // Only a process whose output stalled ever has this thread.
        mWriter = std::thread([this] { run(); });
    }
    mQueued.notify_one();
}

void TraceOutput::wantRoom(Channel& channel) {
    std::lock_guard<std::mutex> lock(mQueueLock);
    if (mQueue.empty()) {
        // No batch will end to say so: what holds the budget is being written straight out
        // just now, and the channel tries again at once.
        channel.mWritten();
        return;
    }
    if (!channel.mWantsRoom) {
        channel.mWantsRoom = true;
        mWaitingForRoom.push_back(&channel);
    }
}

void TraceOutput::run() {
    std::unique_lock<std::mutex> lock(mQueueLock);
    for (;;) {
        mQueued.wait(lock, [this] { return !mQueue.empty(); });
        // A reference to the front stays valid while others are appended.
        Batch& batch = mQueue.front();
        lock.unlock();
        while (batch.offset < batch.bytes.size()) {
            iovec piece{batch.bytes.data() + batch.offset, batch.bytes.size() - batch.offset};
            ssize_t wrote = 0;
            {
                // Once only this thread writes, it takes no lock that workers would wait on
                // while it waits on the output.
                std::unique_lock<std::shared_mutex> alone(mWriteLock, std::defer_lock);
                if (mMode != Mode::Queued) {
                    alone.lock();
                }
                wrote = writeOnce(&piece, 1);
            }
            if (wrote < 0 && errno != EAGAIN) {
                break; // gone for good: the rest is dropped
            }
            batch.offset += wrote > 0 ? static_cast<size_t>(wrote) : 0;
            if (batch.offset < batch.bytes.size()) {
                waitWritable();
            }
        }
        lock.lock();
        Channel* channel = batch.channel;
        const uint64_t number = batch.number;
        mBudget.give(batch.charged);
        mQueue.pop_front();
        if (mQueue.empty()) {
            mQueueEmpty.store(true, std::memory_order_release);
        }
        if (channel != nullptr) {
            channel->mWrittenUpTo.store(number, std::memory_order_release);
            channel->mWritten();
        }
        // Room was made: whoever waited for it tries again.
        while (!mWaitingForRoom.empty()) {
            Channel* waiting = mWaitingForRoom.front();
            mWaitingForRoom.pop_front();
            waiting->mWantsRoom = false;
            if (waiting != channel) {
                waiting->mWritten();
            }
        }
    }
}
