#pragma once

#include "net/memory/memory_budget.h"

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

/// Standard output as the WebSocket trace writes it. Workers write without ever waiting on its
/// reader: what the output takes at once goes straight out; whatever it cannot take, and every
/// batch after it, goes to a queue that a thread of its own writes, in order. A batch is never
/// split by another's bytes, on a pipe, a terminal, a file or a socket, blocking or not: bytes are
/// written straight out only while nothing is queued, under a lock that only one non-blocking
/// write at a time holds (shared where one write is whole: a pipe up to PIPE_BUF).
class TraceOutput {
public:
    /// One worker's way in. Its queued batches are numbered; `written` runs on the writer thread
    /// once some are out (it must only hand over to the worker), and again whenever the queue's
    /// budget has room for a channel that asked for it.
    class Channel {
    public:
        using Written = std::function<void()>;
        explicit Channel(Written written);
        /// Drops what it still has queued.
        ~Channel();
        Channel(const Channel&) = delete;
        Channel& operator=(const Channel&) = delete;

        /// The number of the last of its batches that is out.
        uint64_t writtenUpTo() const { return mWrittenUpTo.load(std::memory_order_acquire); }

    private:
        friend class TraceOutput;
        Written mWritten;
        std::atomic<uint64_t> mWrittenUpTo{0};
        bool mWantsRoom = false; ///< guarded by the queue's lock
    };

    /// 0 when a batch went out whole at once, else the number it was queued under.
    using Ticket = uint64_t;

    static TraceOutput& instance();
    TraceOutput(const TraceOutput&) = delete;
    TraceOutput& operator=(const TraceOutput&) = delete;

    /// What waits in the queue, for all workers: bytes are taken before they are handed over and
    /// given back once written.
    net::MemoryBudget& budget() { return mBudget; }
    /// Asks for `written` to run once the budget has room again.
    void wantRoom(Channel& channel);

    /// Writes `pieces` at once if the output takes them whole without waiting, else queues what
    /// is left; never waits on the reader. `charged` is what the caller took from the budget for
    /// them: given back once they are written, if they are queued.
    Ticket write(Channel& channel, const iovec* pieces, int count, size_t charged);

private:
    /// How the output is written without waiting.
    enum class Mode {
        NoWait,  ///< pwritev2 with RWF_NOWAIT: pipes, sockets, character devices
        Private, ///< a non-blocking open file description of our own: a terminal
        Plain,   ///< a regular file: it never waits on a reader
        Queued,  ///< nothing written at once: every batch goes to the writer thread
    };

    struct Batch {
        Channel* channel; ///< null once the channel went
        uint64_t number;
        std::string bytes;
        size_t charged; ///< what its writer took from the budget for it
        size_t offset = 0;
    };

    TraceOutput();
    /// One write without waiting: what it took, or -1 with errno.
    ssize_t writeOnce(const iovec* pieces, int count);
    /// Waits until the output may take more.
    void waitWritable();
    /// Queues `pieces` but their first `skip` bytes, charged as `charged` bytes of the budget.
    void queue(Channel& channel, const iovec* pieces, int count, size_t skip, size_t charged,
               Ticket& ticket);
    void run();

    std::atomic<Mode> mMode{Mode::NoWait};
    int mFd = 1;
    /// Writes up to this size go out whole: PIPE_BUF on a pipe, any on /dev/null, none elsewhere.
    size_t mWholeUpTo = 0;
    std::shared_mutex mWriteLock;

    net::MemoryBudget mBudget;
    std::mutex mQueueLock;
    std::condition_variable mQueued;
    std::deque<Batch> mQueue;
    std::atomic<bool> mQueueEmpty{true};
    uint64_t mNextNumber = 1;
    std::deque<Channel*> mWaitingForRoom;
    std::thread mWriter;
};
