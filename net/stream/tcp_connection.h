#pragma once

#include "net/loop/deadline_queue.h"
#include "net/loop/event_loop.h"
#include "net/memory/memory_holder.h"
#include "net/stream/connection_options.h"
#include "net/stream/connection_state.h"
#include "net/stream/input_buffer.h"
#include "net/stream/output_queue.h"
#include "net/stream/transport.h"

#include <cassert>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace net {

/// One connected stream socket on its loop: reads of at most the receive buffer's size,
/// an ordered output queue, one deadline, and an end that loses no byte. Its life is one
/// ConnectionState, moved only by apply(). Every turn bounds what it reads and writes, and a
/// connection that used its share is resumed once in the next turn.
///
/// Everything is called on the loop's thread. What the protocol asks while it handles input (an
/// end, an abort, a pause) takes effect once it has returned.
class TcpConnection final : public Transport,
                            public EventLoop::Watcher,
                            public EventLoop::Resident,
                            public std::enable_shared_from_this<TcpConnection>,
                            private DeadlineQueue::Entry,
                            private OutputGate::Waiter,
                            private MemoryHolder {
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
        /// Offered every unread byte (never none). `beyondShare`: the bytes came beyond the
        /// loop's share of reading this turn, owed to an event; the protocol takes one message,
        /// and the rest is offered again in a later turn, so a turn with thousands of flooding
        /// clients stays short.
        virtual Verdict onData(const char* data, size_t length, bool beyondShare) = 0;
        /// Where the protocol wants the socket's next bytes read straight in rather than through
        /// the buffer, at most `most` of them (the rest of a large WebSocket frame); empty when
        /// they go through the buffer. Asked only while the buffer holds nothing.
        virtual std::span<char> directRoom(size_t most) {
            (void)most;
            return {};
        }
        /// `got` bytes were read into the room given last; none when the read found nothing.
        virtual Verdict directTaken(size_t got) { return {got}; }
        /// The connection closed: what the protocol holds is no longer charged to its account,
        /// which goes with it.
        virtual void closed() {}
    };

    /// Takes over `fd`, a connected stream socket; the connection lives until it closes.
    static Ptr create(EventLoop& loop, int fd, std::shared_ptr<const ConnectionOptions> options);
    /// Freed only once closed: it holds itself until then.
    ~TcpConnection() override { assert(mStatus.state == State::Closed); }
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
    void writeGate(const std::shared_ptr<OutputGate>& gate) override;
    bool writeBlocked() const override {
        return mQueue.cost() > mOptions->writeHighWater ||
               (mStatus.waits & ConnectionState::kForMemory) != 0;
    }
    void endAfterWrites() override;
    void abort() override {
        onLoopThread();
        apply(Event::Aborted);
    }
    void resumeInput() override {
        onLoopThread();
        apply(Event::ProtocolResumed);
    }
    MemoryAccount& account() override { return mAccount; }
    void awaitRoom() override {
        onLoopThread();
        mLoop.retryLater(mRoomJob);
    }
    bool isOpen() const override { return mStatus.state != State::Closed; }
    void setTimeout(Duration timeout) override;
    void clearTimeout() override;
    void setIdle(bool idle) override;
    std::string peerName() const override;
    std::string& scratch() override { return mLoop.scratch(); }
    EventLoop* loop() const override { return &mLoop; }

    State state() const { return mStatus.state; }
    /// What the unsent output costs, as the high-water mark counts it.
    size_t queuedCost() const { return mQueue.cost(); }
    const ConnectionOptions& options() const { return *mOptions; }

private:
    /// How a read, and a pass of reads, ended.
    enum class Read {
        More,      ///< the socket may hold more
        Stopped,   ///< the socket is empty for now: its next bytes bring an edge
        Later,     ///< more may be waiting: it is read within a later turn's share
        PeerEnded, ///< the peer closed its sending side
        Failed,
    };

    TcpConnection(EventLoop& loop, int fd, std::shared_ptr<const ConnectionOptions> options);

    void onEvents(uint32_t events) override;
    void onDeadline() override;
    void evict() override { apply(Event::Aborted); }
    /// It held memory past its floor and moved nothing while others wanted room: reset.
    void endForRoom() override;
    EventLoop& holderLoop() const override { return mLoop; }
    const MemoryAccount& holderAccount() const override { return mAccount; }
    uint64_t takenByClient() const override;
    bool holdsOutput() const override { return 2 * mQueue.held() > mAccount.held(); }
    bool idle() const override;
    void closeIdle() override { apply(Event::Aborted); }
    /// The gate the queue stopped at opened: what follows it leaves as soon as the opener returns.
    void opened() override { mLoop.soon(mWriteJob); }

    /// The one place the state changes: the step for `event`, and what it says to do.
    void apply(Event event);
    /// Every entry point runs on the loop's thread: the queue and the state are the loop's.
    void onLoopThread() const { assert(mLoop.inLoopThread()); }

    /// A pass: reads within this turn's share, handed to the protocol, whose output then leaves
    /// at once. An event's first read is taken whatever the loop's share of this turn.
    void readPass(bool offerBufferedFirst, bool eventRead);
    /// The pass owed since a pause or a used share: what is buffered first.
    void owedRead() { readPass(true, false); }
    /// Resumes input once the budget has room for what the account refused, or looks again later.
    void retryRoom();
    /// Reads and offers until the protocol takes no more, the socket is empty or the share is
    /// used.
    Read readLoop(bool eventRead);
    /// One read, into the buffer or where the protocol gathers a large frame, and its offer.
    Read readOnce(bool shareLeft);
    /// Hands the buffered bytes to the protocol, or drops them once it takes no more.
    void offer(bool beyondShare);
    /// Raises what the protocol wants after taking input.
    void take(const Handler::Verdict& verdict);

    /// Queues what `push` adds unless the connection sends nothing more; past the mark, input
    /// waits until the queue drains.
    template <typename Push>
    void enqueue(const Push& push);
    void scheduleWrite();
    /// Writes what the socket takes, within this turn's share, then runs the completions of what
    /// was written.
    void flush();
    /// After a flush: a full socket, a closed gate, a failure, a cut file, a drained queue or the
    /// turn's share written.
    void afterWrites(OutputQueue::Wrote wrote);
    /// The steps of a close: the socket, the queue, the buffer, and the hold on itself.
    void closeNow();

    EventLoop& mLoop;
    int mFd;
    std::shared_ptr<const ConnectionOptions> mOptions;
    std::shared_ptr<Handler> mHandler;
    /// The connection holds itself while open; the loop keeps it to the end of the turn it closed.
    Ptr mSelf;
    ConnectionState::Status mStatus;

    EventLoop::MemberJob<TcpConnection, &TcpConnection::owedRead> mReadJob{*this};
    EventLoop::MemberJob<TcpConnection, &TcpConnection::flush> mWriteJob{*this};
    EventLoop::MemberJob<TcpConnection, &TcpConnection::retryRoom> mRoomJob{*this};
    /// Reads taken in this turn.
    EventLoop::ThisTurn<size_t> mReads;
    /// What the socket had taken when this turn's writing began.
    EventLoop::ThisTurn<uint64_t> mSentAtTurnStart;

    InputBuffer mInput{mOptions->maxRecvBufferSize};

    /// Before the queue, which charges it.
    MemoryAccount mAccount;
    OutputQueue mQueue;
    /// What the socket had taken at the last deadline: a deadline never cuts a client that keeps
    /// reading.
    uint64_t mSentAtDeadline = 0;
    /// The protocol said nothing is in progress.
    bool mIdle = false;
};

} // namespace net
