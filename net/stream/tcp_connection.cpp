#include "net/stream/tcp_connection.h"

#include "net/limits.h"
#include "net/loop/log.h"
#include "net/stream/tcp_socket.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace net {

TcpConnection::Ptr TcpConnection::create(EventLoop& loop, int fd,
                                         std::shared_ptr<const ConnectionOptions> options) {
    Ptr connection(new TcpConnection(loop, fd, std::move(options)));
    connection->mSelf = connection;
    loop.adopt(*connection);
    return connection;
}

TcpConnection::TcpConnection(EventLoop& loop, int fd,
                             std::shared_ptr<const ConnectionOptions> options)
    : mLoop(loop), mFd(fd), mOptions(std::move(options)),
      mAccount(*mOptions->memoryBudget, mOptions->memoryFloor),
      mQueue(loop.spareStorage(), mAccount) {
    mAccount.heldBy(*this);
}

void TcpConnection::start(std::shared_ptr<Handler> handler) {
    mHandler = std::move(handler);
    mLoop.soon(mFirstRead);
}

void TcpConnection::firstRead() {
    mLoop.scheduler().readable(*this);
    // What it produced is written next, and the write watches the socket if it stays open.
    if (!owesWrite()) {
        watchOnce();
    }
}

void TcpConnection::watchOnce() {
    if (mWatched || mStatus.state == State::Closed) {
        return;
    }
    mWatched = true;
    // Registered once for both directions, edge-triggered: what waits already shows at the
    // next wait, so nothing that came before is missed. Until then its calls are the socket's.
    if (!mLoop.backend().openStream(mFd, *this)) {
        logLine(std::string("connection not served: ") + std::strerror(errno));
        apply(Event::Failed);
    }
}

std::string TcpConnection::peerName() const { return TcpSocket::peerName(mFd); }

// ---- The state --------------------------------------------------------------------------

bool TcpConnection::allSent() const {
    return mQueue.empty() && (mFd < 0 || mLoop.backend().unsent(mFd) == 0);
}

void TcpConnection::apply(Event event) {
    const auto step = ConnectionState::next(mStatus, event, allSent());
    mStatus = step.status;
    if ((step.actions & ConnectionState::kDropInput) != 0) {
        mInput.clear();
    }
    if ((step.actions & ConnectionState::kShutSending) != 0) {
        ::shutdown(mFd, SHUT_WR);
    }
    if ((step.actions & ConnectionState::kArmLinger) != 0) {
        mSentAtDeadline = mQueue.sent();
        mLoop.deadlines().schedule(*this, mOptions->lingerTimeout);
    }
    if ((step.actions & ConnectionState::kReadNextTurn) != 0) {
        readyToRead();
    }
    if ((step.actions & ConnectionState::kClose) != 0) {
        closeNow();
    }
}

void TcpConnection::closeNow() {
    mLoop.backend().closeStream(mFd);
    mFirstRead.cancel();
    mFd = -1;
    mLoop.deadlines().cancel(*this);
    TurnScheduler::Stream::leave();
    MemoryBudget::Waiter::cancel();
    mQueue.drop();
    if (mHandler) {
        mHandler->closed();
    }
    OutputGate::Waiter::unlink();
    mInput.clear();
    Resident::unlink();
    // Freed at the end of the turn at the earliest: an event of this turn may still name it.
    mLoop.keepUntilTurnEnd(std::move(mSelf));
}

// ---- Input ------------------------------------------------------------------------------

void TcpConnection::onEvents(uint32_t events) {
    if (mStatus.state == State::Closed) {
        return;
    }
    // A reset or a failure shows as an error event: the next write finds out, whatever the input.
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 && mQueue.sinkFull()) {
        mQueue.sinkHasRoom();
        wantsToWrite();
    }
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        apply(Event::PeerClosing);
    }
    if ((events & EPOLLIN) != 0) {
        // Input came since the last read: a close now would answer it with a reset.
        mSocketEmpty = false;
        if (mStatus.quiet) {
            apply(Event::InputShowed);
        }
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        mLoop.scheduler().readable(*this);
    }
}

void TcpConnection::readyToRead() {
    // Within a later turn's share of reading, as a read cut short: thousands of clients resumed
    // at once would otherwise keep every other client waiting for their answers.
    mOfferBuffered = true;
    mLoop.scheduler().readyToRead(*this);
}

void TcpConnection::awaitRoom() {
    onLoopThread();
    // The protocol pauses once it returns: what resumes it comes through the loop, after that.
    if (!mAccount.budget().await(*this, mAccount.refused())) {
        roomMade();
    }
}

void TcpConnection::roomMade() {
    mLoop.handle()->post([self = weak_from_this()] {
        const Ptr connection = self.lock();
        if (!connection || connection->mStatus.state == State::Closed) {
            return;
        }
        if (connection->mAccount.hasRoom() ||
            !connection->mAccount.budget().await(*connection, connection->mAccount.refused())) {
            connection->apply(Event::ProtocolResumed);
        }
    });
}

TcpConnection::Outcome TcpConnection::readGranted(TurnScheduler::ReadGrant& grant) {
    if (!ConnectionState::reads(mStatus.state)) {
        return Outcome::Done;
    }
    mInput.beginPass(mLoop.receiveBuffer(mOptions->maxRecvBufferSize));
    apply(Event::PassBegan);
    if (std::exchange(mOfferBuffered, false) && !mInput.empty()) {
        // A client that sent all its requests at once may be waiting for their answers without
        // sending more.
        offer(grant.withinShare());
    }
    const Read read = readLoop(grant);
    mInput.endPass();
    apply(read == Read::Failed ? Event::Failed : Event::PassEnded);
    if (read == Read::PeerEnded) {
        apply(Event::PeerEnded);
    }
    // What this pass produced leaves as soon as the pass returns, in one write, not after every
    // other connection's pass of the turn.
    if (owesWrite()) {
        wantsToWrite();
    }
    if (read != Read::Later || mStatus.state == State::Closed) {
        return Outcome::Done;
    }
    mOfferBuffered = true;
    return Outcome::CutShort;
}

TcpConnection::Read TcpConnection::readLoop(TurnScheduler::ReadGrant& grant) {
    Read read = Read::More;
    while (read == Read::More && ConnectionState::takesInput(mStatus)) {
        if (!grant.take()) {
            // More may be waiting, but other connections get their turn first.
            return Read::Later;
        }
        read = readOnce(grant.withinShare());
    }
    return read;
}

TcpConnection::Read TcpConnection::readOnce(bool withinShare) {
    // The rest of a large frame goes straight where the protocol gathers it, within the share.
    const size_t most = withinShare ? kMaxDirectRead : mOptions->maxRecvBufferSize;
    const std::span<char> direct = mInput.empty() && ConnectionState::delivers(mStatus)
                                       ? mHandler->directRoom(most)
                                       : std::span<char>();
    const std::span<char> into = direct.empty() ? std::span(mInput.end(), mInput.room()) : direct;
    const ssize_t got = mLoop.backend().receive(mFd, into.data(), into.size());
    const int error = errno;
    // A read that filled its room may have left more behind.
    mSocketEmpty =
        got < 0 ? error == EAGAIN || error == EWOULDBLOCK : static_cast<size_t>(got) < into.size();
    if (!direct.empty()) {
        pauseIfAsked(mHandler->directTaken(got > 0 ? static_cast<size_t>(got) : 0));
    } else if (got > 0) {
        mInput.added(static_cast<size_t>(got));
        offer(withinShare);
    }
    if (got > 0) {
        progressed();
    } else {
        // A read that cannot wait is never interrupted by a signal.
        return got == 0                                  ? Read::PeerEnded
               : error == EAGAIN || error == EWOULDBLOCK ? Read::Stopped
                                                         : Read::Failed;
    }
    if (!withinShare && !mInput.empty() && ConnectionState::delivers(mStatus)) {
        // What the protocol left of a read beyond the share waits for a turn's share.
        return Read::Later;
    }
    if (static_cast<size_t>(got) < into.size() && !mStatus.peerClosing) {
        // A short read emptied the socket: the next bytes bring the next edge.
        return Read::Stopped;
    }
    // A full buffer that the protocol cannot take from would never move again.
    return mInput.full() && ConnectionState::takesInput(mStatus) ? Read::Failed : Read::More;
}

void TcpConnection::offer(bool whole) {
    do {
        if (!ConnectionState::delivers(mStatus)) {
            mInput.clear();
            return;
        }
        const Handler::Verdict verdict = mHandler->onData(mInput.data(), mInput.size());
        mInput.consume(verdict.consumed);
        pauseIfAsked(verdict);
        if (verdict.consumed == 0) {
            return;
        }
    } while (whole && !mInput.empty() && ConnectionState::takesInput(mStatus));
}

void TcpConnection::pauseIfAsked(const Handler::Verdict& verdict) {
    if (verdict.want == Handler::Want::Pause) {
        apply(Event::ProtocolPaused);
    }
}

// ---- Output -----------------------------------------------------------------------------

template <typename Push>
void TcpConnection::enqueue(const Push& push) {
    onLoopThread();
    if (ConnectionState::queuesOutput(mStatus.state)) {
        push();
        if (mQueue.cost() > mOptions->writeHighWater) {
            apply(Event::QueueFull);
        }
        // Past the budget, the connections that hold the most give way first.
        if (mAccount.pressed()) {
            apply(Event::MemoryShort);
        }
        wantsToWrite();
    }
}

void TcpConnection::write(const char* data, size_t length, Completion done) {
    enqueue([&] { mQueue.copy(data, length, std::move(done)); });
}

void TcpConnection::write(std::string&& bytes, Completion done) {
    enqueue([&] { mQueue.push(std::move(bytes), std::move(done)); });
}

void TcpConnection::write(std::shared_ptr<const std::string> bytes, Completion done) {
    enqueue([&] { mQueue.push(std::move(bytes), std::move(done)); });
}

void TcpConnection::writeFile(std::shared_ptr<const FileHandle> file, uint64_t size,
                              Completion done) {
    enqueue([&] { mQueue.pushFile(std::move(file), size, std::move(done)); });
}

void TcpConnection::writeGate(const std::shared_ptr<OutputGate>& gate) {
    onLoopThread();
    // A gate has nothing to send and holds no more than its record: what follows it asks for the
    // write and meets the limits.
    if (ConnectionState::queuesOutput(mStatus.state)) {
        mQueue.pushGate(gate);
    }
}

void TcpConnection::wantsToWrite() {
    if (!mQueue.sinkFull()) {
        mLoop.scheduler().wantsToWrite(*this);
    }
}

TcpConnection::Outcome TcpConnection::writeGranted(TurnScheduler::WriteGrant& grant) {
    if (mStatus.state == State::Closed) {
        return Outcome::Done;
    }
    Outcome outcome = Outcome::Done;
    if (!mQueue.sinkFull()) {
        const uint64_t sentBefore = mQueue.sent();
        OutputQueue::SocketSink socket(mLoop.backend(), mFd);
        const OutputQueue::Wrote wrote =
            mQueue.write(socket, mStatus.state == State::Ending, sentBefore + grant.bytes());
        grant.sent(mQueue.sent() - sentBefore);
        outcome = afterWrites(wrote);
        // After the writes: a completion may write, end or abort, and finds a settled
        // connection.
        for (auto& done : mQueue.takeCompleted()) {
            done();
        }
    }
    if (std::exchange(mDeadlinePassed, false) && mStatus.state != State::Closed) {
        judgeDeadline();
    }
    watchOnce();
    return mStatus.state == State::Closed ? Outcome::Done : outcome;
}

TcpConnection::Outcome TcpConnection::afterWrites(OutputQueue::Wrote wrote) {
    // A full socket waits for its writable edge, a closed gate for its opening.
    if (wrote == OutputQueue::Wrote::Gated) {
        mQueue.waitAtGate(*this);
    } else if (wrote == OutputQueue::Wrote::Failed) {
        apply(Event::Failed);
    } else if (wrote == OutputQueue::Wrote::Cut) {
        mQueue.drop();
        apply(Event::OutputCut);
    } else if (wrote == OutputQueue::Wrote::All && mQueue.empty() && !allSent()) {
        // The back end still holds some of it: the queue is drained once that has left too.
        mQueue.sinkHolds();
    } else if (wrote == OutputQueue::Wrote::All && mQueue.empty()) {
        apply(Event::Drained);
    } else if (wrote == OutputQueue::Wrote::All) {
        // The grant ended first: a fast reader of a large file shares the worker with the others.
        return Outcome::CutShort;
    }
    return Outcome::Done;
}

// ---- The end and the clock --------------------------------------------------------------

void TcpConnection::endAfterWrites(Rest rest) {
    onLoopThread();
    // Within a pass the buffer is what the protocol was offered; outside, what it left unread.
    const bool quiet = rest == Rest::None && mSocketEmpty && (mStatus.inPass || mInput.empty());
    apply(quiet ? Event::QuietEndAsked : Event::EndAsked);
    // The sending side is shut by a write that finds nothing left: what is still queued while
    // this is handled goes out first.
    if (mStatus.state == State::Ending || mStatus.state == State::PeerDone) {
        wantsToWrite();
    }
}

void TcpConnection::setTimeout(Duration timeout) {
    onLoopThread();
    if (ConnectionState::protocolTimed(mStatus.state)) {
        mSentAtDeadline = mQueue.sent();
        mLoop.deadlines().schedule(*this, timeout);
    }
}

void TcpConnection::clearTimeout() {
    onLoopThread();
    if (ConnectionState::protocolTimed(mStatus.state)) {
        mLoop.deadlines().cancel(*this);
    }
}

void TcpConnection::setIdle(bool idle) { mIdle = idle; }

void TcpConnection::endForRoom() {
    // Reset, as nginx resets a timed-out connection: what the socket still holds for a client
    // that takes nothing goes with it, rather than staying in the kernel after the close.
    const linger reset{1, 0};
    ::setsockopt(mFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    apply(Event::Aborted);
}

uint64_t TcpConnection::takenByClient() const {
    // What the socket still holds of what was sent is not the client's yet.
    int unacknowledged = 0;
    if (mFd < 0 || ::ioctl(mFd, SIOCOUTQ, &unacknowledged) != 0) {
        return mQueue.sent();
    }
    return mQueue.sent() - static_cast<uint64_t>(unacknowledged) - mLoop.backend().unsent(mFd);
}

bool TcpConnection::idle() const {
    // Idle means between requests: nothing owed to the client, nothing of its read.
    return mIdle && mStatus.state == State::Reading && mQueue.empty() && mInput.empty();
}

void TcpConnection::onDeadline() {
    // A close takes the connection out of the deadlines.
    assert(mStatus.state != State::Closed);
    if (mQueue.empty()) {
        apply(Event::Deadline);
        return;
    }
    // Output is waiting. The socket may have room the kernel did not announce (it wakes writers
    // only once a good share is free): try, and judge by what it took since the last deadline.
    mQueue.sinkHasRoom();
    mDeadlinePassed = true;
    wantsToWrite();
}

void TcpConnection::judgeDeadline() {
    if (mQueue.sent() == mSentAtDeadline) {
        apply(Event::Deadline);
        return;
    }
    // The client is slow but still reading what it asked for.
    mSentAtDeadline = mQueue.sent();
    if (!isScheduled()) {
        mLoop.deadlines().schedule(*this, ConnectionState::protocolTimed(mStatus.state)
                                              ? mOptions->idleTimeout
                                              : mOptions->lingerTimeout);
    }
}

} // namespace net
