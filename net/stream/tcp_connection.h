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
/// ConnectionState, moved only by apply(). It reads and writes only within what the loop's
/// TurnScheduler grants it, and tells it when it may read again or has output.
///
/// Everything is called on the loop's thread. What the protocol asks while it handles input (an
/// end, an abort, a pause) takes effect once it has returned.
class TcpConnection final : public Transport,
                            public EventLoop::Watcher,
                            private TurnScheduler::Stream,
                            private MemoryBudget::Waiter,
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
        };
        struct Verdict {
            size_t consumed; ///< bytes taken; the rest stays for the next pass
            Want want = Want::More;
        };

        virtual ~Handler() = default;
        /// Offered every unread byte (never none); takes one message of them at most (a request,
        /// or the WebSocket frames they hold), and is offered the rest again while the
        /// connection's grant lasts. To end the connection it calls endAfterWrites().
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

    /// Starts reading once what is being handled returns, without waiting for an event: a client
    /// sends its request as soon as it connects, so it has usually come by then. `handler` lives
    /// as long as the connection.
    void start(std::shared_ptr<Handler> handler);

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
    void endAfterWrites(Rest rest) override;
    void abort() override {
        onLoopThread();
        apply(Event::Aborted);
    }
    void resumeInput() override {
        onLoopThread();
        apply(Event::ProtocolResumed);
    }
    MemoryAccount& account() override { return mAccount; }
    void awaitRoom() override;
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
        Later,     ///< more may be waiting: the grant is used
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
    /// The gate the queue stopped at opened: what follows it may leave.
    void opened() override { wantsToWrite(); }
    /// On the thread that made room in the budget: the connection hears of it on its loop.
    void roomMade() override;

    /// Nothing is left to send: the queue is empty, and the back end holds none of it.
    bool allSent() const;
    /// The one place the state changes: the step for `event`, and what it says to do.
    void apply(Event event);
    /// Every entry point runs on the loop's thread: the queue and the state are the loop's.
    void onLoopThread() const { assert(mLoop.inLoopThread()); }

    /// A pass: what is left in the buffer, then reads within `grant`, handed to the protocol;
    /// its output is wanted at once.
    Outcome readGranted(TurnScheduler::ReadGrant& grant) override;
    /// Reads and offers until the protocol takes no more, the socket is empty or the grant is
    /// used.
    Read readLoop(TurnScheduler::ReadGrant& grant);
    /// One read, into the buffer or where the protocol gathers a large frame, and its offer.
    Read readOnce(bool withinShare);
    /// Hands the buffered bytes to the protocol, a message at a time: all it takes when `whole`,
    /// else one message; drops them once it takes no more.
    void offer(bool whole);
    /// Pauses input when the protocol's verdict asks.
    void pauseIfAsked(const Handler::Verdict& verdict);
    /// Input may flow again: the scheduler grants it a read in a later share.
    void readyToRead();

    /// Queues what `push` adds unless the connection sends nothing more; past the mark, input
    /// waits until the queue drains.
    template <typename Push>
    void enqueue(const Push& push);
    /// The scheduler grants a write once what is being handled returns, unless the socket is
    /// full (its writable edge asks again).
    void wantsToWrite();
    /// Writes what the socket takes within `grant`, then runs the completions of what was
    /// written.
    Outcome writeGranted(TurnScheduler::WriteGrant& grant) override;
    /// After a flush: a full socket, a closed gate, a failure, a cut file, a drained queue or
    /// the grant used.
    Outcome afterWrites(OutputQueue::Wrote wrote);
    /// The first read, granted as if input had come.
    void firstRead();
    /// Whether a write is owed now: queued output, or an end that a write finds done.
    bool owesWrite() const { return !mQueue.empty() || mStatus.state == State::Ending; }
    /// The loop watches the socket from the first time the connection waits on it, so one
    /// answered and closed in its first turn never costs a registration. Closes when the loop
    /// cannot watch it.
    void watchOnce();
    /// The deadline passed with output waiting, which was written since: closes unless the
    /// client took some of it.
    void judgeDeadline();
    /// The steps of a close: the socket, the queue, the buffer, and the hold on itself.
    void closeNow();

    EventLoop& mLoop;
    int mFd;
    std::shared_ptr<const ConnectionOptions> mOptions;
    std::shared_ptr<Handler> mHandler;
    /// The connection holds itself while open; the loop keeps it to the end of the turn it closed.
    Ptr mSelf;
    ConnectionState::Status mStatus;

    InputBuffer mInput{mOptions->maxRecvBufferSize};

    /// Before the queue, which charges it.
    MemoryAccount mAccount;
    OutputQueue mQueue;
    /// What the socket had taken at the last deadline: a deadline never cuts a client that keeps
    /// reading.
    uint64_t mSentAtDeadline = 0;
    /// The protocol said nothing is in progress.
    bool mIdle = false;
    /// What the buffer holds is offered before the next read: input was paused or cut short.
    bool mOfferBuffered = false;
    /// A deadline passed with output waiting: judged once the write it asked for is done.
    bool mDeadlinePassed = false;
    EventLoop::MemberJob<TcpConnection, &TcpConnection::firstRead> mFirstRead{*this};
    /// The loop watches the socket (watchOnce).
    bool mWatched = false;
    /// The last read emptied the socket and no readable edge came since: nothing of the peer's
    /// is known to wait unread.
    bool mSocketEmpty = false;
};

} // namespace net
