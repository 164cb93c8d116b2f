#pragma once

#include "net/connection_options.h"
#include "net/deadline_queue.h"
#include "net/event_loop.h"
#include "net/transport.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace net {

/// One connected stream socket on its loop: read passes of at most the receive buffer's size,
/// an ordered output queue written at the end of each turn, one deadline, and an end that loses
/// no byte. Everything but the write forms, endAfterWrites and abort must be called on the
/// loop's thread; those are carried over to it from anywhere else.
///
/// Its state is three parts, each changed in one place:
/// - Phase: Open (input goes to the handler) -> Ending (end asked for: input is dropped, output
///   still goes out) -> Lingering (sending side shut once the queue was empty; input dropped until
///   the peer's end of stream or the linger limit) -> Closed. Abort or a failure goes straight
///   to Closed.
/// - Input: Active, Paused (Open only: output above the high-water mark; nothing is read until
///   the queue drains, then what is buffered is offered again before reading), PeerDone (the peer
///   ended its side: the connection closes as soon as its queue is empty).
/// - Output: Idle (queue empty), Queued (to be written after the read passes under way, or at the
///   end of the turn; on the loop's list for the latter), Blocked
///   (the socket took less than offered; the next writable edge queues it again).
class TcpConnection : public Transport,
                      public EventLoop::Watcher,
                      public std::enable_shared_from_this<TcpConnection>,
                      private DeadlineQueue::Entry {
public:
    using Ptr = std::shared_ptr<TcpConnection>;
    using Clock = DeadlineQueue::Clock;

    /// The protocol spoken over the connection.
    class Handler {
    public:
        virtual ~Handler() = default;
        /// Receives every unread byte of the buffer (never none); returns how many it consumed.
        /// The rest stays in the buffer for the next pass.
        virtual size_t onData(const char* data, size_t length) = 0;
    };

    /// Takes over `fd`, a connected stream socket; the loop keeps the connection until it closes.
    static Ptr create(EventLoop& loop, int fd, std::shared_ptr<const ConnectionOptions> options);
    ~TcpConnection() override;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    /// Starts reading; `handler` lives as long as the connection.
    void start(std::shared_ptr<Handler> handler);

    void write(const char* data, size_t length, Completion done = nullptr) override;
    void write(std::string&& bytes, Completion done = nullptr) override;
    void write(std::shared_ptr<const std::string> bytes, Completion done = nullptr) override;
    void writeFile(std::shared_ptr<const FileHandle> file, uint64_t size,
                   Completion done = nullptr) override;
    bool writeBlocked() const override;
    void endAfterWrites() override;
    void abort() override { close(); }
    bool isOpen() const override { return mPhase != Phase::Closed; }
    void setTimeout(Duration timeout) override;
    void clearTimeout() override;
    std::string peerName() const override;
    void beforeWrites(std::function<void()> task) override { mLoop.beforeWrites(std::move(task)); }
    std::string& scratch() override { return mLoop.scratch(); }

    EventLoop& loop() const { return mLoop; }
    /// What the unsent output costs, as the high-water mark counts it.
    size_t queuedCost() const { return mQueuedCost; }
    const ConnectionOptions& options() const { return *mOptions; }
    /// Closes the socket at once; queued bytes and their completions are dropped.
    void close();

private:
    friend class EventLoop;

    enum class Phase { Open, Ending, Lingering, Closed };
    enum class Input { Active, Paused, PeerDone };
    enum class Output { Idle, Queued, Blocked };

    /// One queued piece: bytes of its own, shared bytes, or a range of an open file.
    struct Chunk {
        std::string owned;
        std::shared_ptr<const std::string> shared;
        std::shared_ptr<const FileHandle> file;
        uint64_t fileOffset = 0;
        uint64_t fileEnd = 0;
        Completion done;

        bool isFile() const { return file != nullptr; }
        const std::string& bytes() const { return shared ? *shared : owned; }
        /// What is left to send of it.
        uint64_t left(size_t sentOfBytes) const {
            return isFile() ? fileEnd - fileOffset : bytes().size() - sentOfBytes;
        }
    };

    TcpConnection(EventLoop& loop, int fd, std::shared_ptr<const ConnectionOptions> options);

    void onEvents(uint32_t events) override;
    void onDeadline() override;
    /// Called by the loop: the read pass owed since a pause or a busy turn.
    void readAgain();
    /// Writes what the socket takes: after the connection's read passes, and for whatever else
    /// was queued, at the end of the loop's turn.
    void flush();

    void enqueue(Chunk chunk);
    void readPasses(bool offerBufferedFirst);
    /// Hands the buffered bytes to the handler, or drops them once the end was asked for.
    void deliver(char* buffer);
    /// After a pass: unconsumed bytes move into a buffer of the connection's own.
    void keepLeftover(char* buffer);
    /// Writes from the head of the queue; false when the socket would block or the connection
    /// ended.
    bool writeSome();
    void consumeWritten(size_t written);
    void afterDrain();
    void shutdownSending();
    void onPeerDone();
    void release(Chunk& chunk);
    void dropQueue();

    EventLoop& mLoop;
    int mFd;
    std::shared_ptr<const ConnectionOptions> mOptions;
    std::shared_ptr<Handler> mHandler;
    size_t mLoopIndex = 0; ///< where the loop keeps it

    Phase mPhase = Phase::Open;
    Input mInput = Input::Active;
    Output mOutput = Output::Idle;
    /// The peer shut its side: its end of stream will show after the bytes still waiting.
    bool mPeerClosing = false;

    std::unique_ptr<char[]> mBuffer; ///< only while it holds unconsumed bytes
    size_t mBuffered = 0;

    std::vector<Chunk> mQueue;
    size_t mQueueHead = 0;  ///< first unwritten chunk in mQueue
    size_t mHeadOffset = 0; ///< bytes of that chunk already written, for memory chunks
    size_t mQueuedCost = 0; ///< what the unwritten chunks cost, see kChunkCost

    /// Bytes the socket has taken, and how many it had at the last deadline: a deadline never
    /// cuts a client that keeps reading.
    uint64_t mWrittenTotal = 0;
    uint64_t mWrittenAtDeadline = 0;
};

} // namespace net
