#pragma once

#include "net/connection_options.h"
#include "net/connection_state.h"
#include "net/deadline_queue.h"
#include "net/event_loop.h"
#include "net/transport.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace net {

/// One connected stream socket on its loop: read passes of at most the receive buffer's size,
/// an ordered output queue, one deadline, and an end that loses no byte. Its life is one
/// ConnectionState, moved only by apply(). Every turn bounds what it reads and writes, and a
/// connection that used its share is resumed once in the next turn.
///
/// Everything but the write forms, endAfterWrites, abort and resumeInput must be called on the
/// loop's thread; those are carried over to it from anywhere else. Calls the protocol makes while
/// it handles input (an end, an abort) take effect once it has returned.
class TcpConnection final : public Transport,
                            public EventLoop::Watcher,
                            public EventLoop::Resident,
                            public std::enable_shared_from_this<TcpConnection>,
                            private DeadlineQueue::Entry {
public:
    using Ptr = std::shared_ptr<TcpConnection>;
    using State = ConnectionState::State;
    using Event = ConnectionState::Event;

    /// The protocol spoken over the connection.
    class Handler {
    public:
        enum class Want {
            More,  ///< go on reading
            Pause, ///< read nothing more until resumeInput()
            End,   ///< end the connection once what is queued is written; the rest is dropped
        };
        struct Verdict {
            size_t consumed; ///< bytes taken; the rest stays for the next pass
            Want want = Want::More;
        };

        virtual ~Handler() = default;
        /// Offered every unread byte (never none).
        virtual Verdict onData(const char* data, size_t length) = 0;
        /// Where the protocol wants the socket's next bytes read straight in rather than through
        /// the buffer, at most `most` of them (the rest of a large WebSocket frame); empty when
        /// they go through the buffer. Asked only while the buffer holds nothing.
        virtual std::span<char> directRoom(size_t most) {
            (void)most;
            return {};
        }
        /// `got` bytes were read into the room given last; none when the read found nothing.
        virtual Verdict directTaken(size_t got) { return {got}; }
    };

    /// Takes over `fd`, a connected stream socket; the connection lives until it closes.
    static Ptr create(EventLoop& loop, int fd, std::shared_ptr<const ConnectionOptions> options);
    ~TcpConnection() override;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    /// Starts reading; `handler` lives as long as the connection. False (errno set) when the loop
    /// cannot watch the socket: the connection is closed then.
    bool start(std::shared_ptr<Handler> handler);

    void write(const char* data, size_t length, Completion done = nullptr) override;
    void write(std::string&& bytes, Completion done = nullptr) override;
    void write(std::shared_ptr<const std::string> bytes, Completion done = nullptr) override;
    void writeFile(std::shared_ptr<const FileHandle> file, uint64_t size,
                   Completion done = nullptr) override;
    bool writeBlocked() const override { return mQueuedCost > mOptions->writeHighWater; }
    void endAfterWrites() override;
    void abort() override;
    void resumeInput() override;
    void holdOutput() override { ++mHolds; }
    void releaseOutput() override;
    bool isOpen() const override { return mState != State::Closed; }
    void setTimeout(Duration timeout) override;
    void clearTimeout() override;
    std::string peerName() const override;
    void beforeWrites(std::function<void()> task) override { mLoop.beforeWrites(std::move(task)); }
    std::string& scratch() override { return mLoop.scratch(); }
    EventLoop* loop() const override { return &mLoop; }

    State state() const { return mState; }
    /// What the unsent output costs, as the high-water mark counts it.
    size_t queuedCost() const { return mQueuedCost; }
    const ConnectionOptions& options() const { return *mOptions; }

private:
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

    enum class Wrote { Some, Full, Failed, Cut };

    TcpConnection(EventLoop& loop, int fd, std::shared_ptr<const ConnectionOptions> options);

    void onEvents(uint32_t events) override;
    void onDeadline() override;
    void evict() override { apply(Event::Aborted); }

    /// The one place the state changes: the step for `event`, and what it says to do.
    void apply(Event event);
    /// Raises Paused or Resumed, as the queue's mark and the protocol say.
    void updatePause();

    /// Reads passes, within this turn's share; the passes' output then leaves at once.
    void readPasses(bool offerBufferedFirst);
    /// The pass owed since a pause or a used share: what is buffered first.
    void owedRead() { readPasses(true); }
    /// Hands the buffered bytes to the protocol, or drops them once it takes no more.
    void offer(char* buffer);
    /// Notes what the protocol wants after taking input.
    void take(const Handler::Verdict& verdict);
    /// After the passes: unconsumed bytes move into a buffer of the connection's own.
    void keepLeftover(char* buffer);
    /// Applies what the passes gave rise to: the protocol's wishes, the queue's mark, the end of
    /// the socket's input.
    void settle(bool peerEnded, bool failed);

    void enqueue(Chunk chunk);
    void scheduleWrite();
    /// Writes what the socket takes, within this turn's share, then runs the completions of what
    /// was written.
    void writePass();
    Wrote writeSome();
    void consumeWritten(size_t written);
    void release(Chunk& chunk);
    void dropQueue();
    /// The steps of a close: the socket, the queue, the buffer, and the hold on itself.
    void closeNow();

    EventLoop& mLoop;
    int mFd;
    std::shared_ptr<const ConnectionOptions> mOptions;
    std::shared_ptr<Handler> mHandler;
    /// The connection holds itself while open; the loop keeps it to the end of the turn it closed.
    Ptr mSelf;

    State mState = State::Reading;
    /// Why input waits: output above the mark (until the queue has drained whole, not only below
    /// the mark, so a client that reads slowly does not toggle it at every write), the protocol
    /// (until it resumes).
    bool mQueuePaused = false;
    bool mProtocolPaused = false;
    /// The peer shut its side: its end of stream will show after the bytes still waiting.
    bool mPeerClosing = false;
    /// The socket took less than offered: the next writable edge resumes writing.
    bool mSocketFull = false;
    /// Output waits while held (see holdOutput).
    int mHolds = 0;
    /// Inside a read pass, asked while the protocol was handling input.
    bool mInPass = false;
    bool mEndAsked = false;
    bool mAbortAsked = false;

    EventLoop::MemberPass<TcpConnection, &TcpConnection::owedRead> mReadPass{*this};
    EventLoop::MemberPass<TcpConnection, &TcpConnection::writePass> mWritePass{*this};
    uint64_t mReadTurn = 0;
    size_t mPassesThisTurn = 0;
    uint64_t mWriteTurn = 0;
    uint64_t mWrittenThisTurn = 0;

    std::unique_ptr<char[]> mBuffer; ///< only while it holds unconsumed bytes
    size_t mBuffered = 0;

    std::vector<Chunk> mQueue;
    size_t mQueueHead = 0;              ///< first unwritten chunk in mQueue
    size_t mHeadOffset = 0;             ///< bytes of that chunk already written, for memory chunks
    size_t mQueuedCost = 0;             ///< what the unwritten chunks cost, see kChunkCost
    std::vector<Completion> mCompleted; ///< of what a write pass wrote, run after it

    /// Bytes the socket has taken, and how many it had at the last deadline: a deadline never
    /// cuts a client that keeps reading.
    uint64_t mWrittenTotal = 0;
    uint64_t mWrittenAtDeadline = 0;
};

} // namespace net
