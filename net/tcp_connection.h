#pragma once

#include "net/deadline_queue.h"
#include "net/tcp_socket.h"

#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace net {

/// One accepted TCP connection on its worker's event loop: the socket, read passes of at most
/// the receive buffer's size (a buffer of its own only while bytes wait to be consumed), an
/// ordered send queue written with gathered writes, and one deadline. Everything but `send` and
/// `postShutdown` must be called on the worker thread.
class TcpConnection : public std::enable_shared_from_this<TcpConnection>,
                      private DeadlineQueue::Entry {
public:
    using Ptr = std::shared_ptr<TcpConnection>;
    using Clock = std::chrono::steady_clock;
    /// Runs on the worker once the last byte of a buffer was handed to the socket.
    using Completion = std::function<void()>;

    /// The protocol spoken over the connection.
    class Handler {
    public:
        virtual ~Handler() = default;
        /// Receives every unread byte of the buffer; returns how many it consumed. The rest stays
        /// in the buffer for the next pass.
        virtual size_t onData(const char* data, size_t length) = 0;
    };

    TcpConnection(StreamSocket socket, size_t recvBufferSize);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    /// Starts reading; `handler` lives as long as the connection.
    void start(std::shared_ptr<Handler> handler);

    /// Queues a copy of the bytes.
    void send(const char* data, size_t length, Completion done = nullptr);
    /// Queues the bytes without a copy.
    void send(std::string&& bytes, Completion done = nullptr);
    /// Queues a shared buffer without a copy; it must not change until written.
    void send(std::shared_ptr<const std::string> bytes, Completion done = nullptr);

    /// Shuts down the sending side once this batch of events is handled and the queue is written.
    void postShutdown();
    /// Closes the socket at once; queued bytes and their completions are dropped.
    void close();

    /// Closes the connection if it is still open `timeout` from now; replaces any earlier
    /// deadline. While a write waits for the client to read, the deadline is extended as long
    /// as the client keeps reading.
    void setTimeout(Clock::duration timeout);
    void clearTimeout();

    bool isOpen() const { return mOpen; }
    /// True while unsent output is above the high-water mark: the protocol should take no more
    /// requests until it drains.
    bool isWriteBlocked() const;
    /// True on the thread that runs this connection's event loop.
    bool onWorkerThread();

private:
    using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>,
                                             asio::io_context::executor_type>;

    struct Chunk {
        std::string owned;
        std::shared_ptr<const std::string> shared;
        Completion done;
        const std::string& bytes() const { return shared ? *shared : owned; }
    };

    void enqueue(Chunk chunk);
    void startRead();
    void resumeRead();
    /// Reads and hands over bytes until the socket is drained, a pass leaves the buffer not
    /// full, or the pass limit; `readFirst` false offers what the buffer holds before reading.
    void readPasses(bool readFirst);
    /// The connection's own buffer while it holds unconsumed bytes, else the worker's.
    char* passBuffer();
    /// After a pass: unconsumed bytes move into a buffer of the connection's own.
    void keepLeftover(char* buffer);
    void onReadError(const asio::error_code& ec);
    void flush();
    void consumeWritten(size_t written);
    void afterDrain();
    /// Frees a written or dropped chunk's storage, keeping small storage for the next copy.
    void release(Chunk& chunk);
    void scheduleMemoryTrim();
    void shutdownNow();
    void onDeadline() override;

    StreamSocket mSocket;
    DeadlineQueue& mDeadlines;
    std::shared_ptr<Handler> mHandler;

    std::unique_ptr<char[]> mBuffer; ///< only while it holds unconsumed bytes
    size_t mBufferSize;
    size_t mBuffered = 0;

    std::vector<Chunk> mQueue;
    size_t mQueueHead = 0;   ///< first unwritten chunk in mQueue
    size_t mHeadOffset = 0;  ///< bytes of that chunk already written
    size_t mQueuedBytes = 0; ///< unwritten bytes in the queue

    /// When the socket last took bytes after waiting; a deadline never cuts a client that reads.
    Clock::time_point mLastWriteProgress;

    bool mOpen = true;
    bool mReading = false;    ///< a read is outstanding
    bool mReadPaused = false; ///< reading stopped until the queue drains
    bool mInBatch = false;    ///< the handler is consuming a read: writes wait for its end
    bool mFlushing = false;
    bool mWriteWaiting = false; ///< waiting for the socket to take more
    bool mShutdownPending = false;
    bool mShutDown = false;
    bool mPeerClosed = false;
};

} // namespace net
