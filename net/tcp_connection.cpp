#include "net/tcp_connection.h"

#include "net/limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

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
    : mLoop(loop), mFd(fd), mOptions(std::move(options)) {}

TcpConnection::~TcpConnection() {
    if (mFd >= 0) {
        ::close(mFd);
    }
    mLoop.deadlines().cancel(*this);
}

bool TcpConnection::start(std::shared_ptr<Handler> handler) {
    mHandler = std::move(handler);
    // Registered once for both directions, edge-triggered: bytes already waiting show at once.
    if (!mLoop.watch(mFd, *this)) {
        const int error = errno;
        apply(Event::Failed);
        errno = error;
        return false;
    }
    return true;
}

std::string TcpConnection::peerName() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(mFd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.ss_family != AF_INET) {
        return "fd " + std::to_string(mFd);
    }
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
}

// ---- The state --------------------------------------------------------------------------

void TcpConnection::apply(Event event) {
    const auto step = ConnectionState::next(mState, event, mQueueHead == mQueue.size());
    mState = step.state;
    if ((step.actions & ConnectionState::kDropInput) != 0) {
        mBuffer.reset();
        mBuffered = 0;
    }
    if ((step.actions & ConnectionState::kShutSending) != 0) {
        ::shutdown(mFd, SHUT_WR);
    }
    if ((step.actions & ConnectionState::kArmLinger) != 0) {
        mWrittenAtDeadline = mWrittenTotal;
        mLoop.deadlines().schedule(*this, mOptions->lingerTimeout);
    }
    if ((step.actions & ConnectionState::kReadNextTurn) != 0) {
        mLoop.nextTurn(mReadPass);
    }
    if ((step.actions & ConnectionState::kClose) != 0) {
        closeNow();
    }
}

void TcpConnection::updatePause() {
    if (writeBlocked()) {
        mQueuePaused = true;
    }
    apply(mQueuePaused || mProtocolPaused ? Event::Paused : Event::Resumed);
}

void TcpConnection::closeNow() {
    // Closing the only descriptor of the socket also takes it out of the loop's epoll set.
    ::close(mFd);
    mFd = -1;
    mLoop.deadlines().cancel(*this);
    mReadPass.cancel();
    mWritePass.cancel();
    dropQueue();
    mBuffer.reset();
    mBuffered = 0;
    Resident::unlink();
    // Freed at the end of the turn at the earliest: an event of this turn may still name it.
    mLoop.keepUntilTurnEnd(std::move(mSelf));
}

// ---- Input ------------------------------------------------------------------------------

void TcpConnection::onEvents(uint32_t events) {
    if (mState == State::Closed) {
        return;
    }
    // A reset or a failure shows as an error event: the next write finds out, whatever the input.
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 && mSocketFull) {
        mSocketFull = false;
        mLoop.atTurnEnd(mWritePass);
    }
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        // The peer's end of stream is behind whatever bytes are waiting: read until it shows,
        // now or when reading resumes.
        mPeerClosing = true;
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        readPasses(false);
    }
}

void TcpConnection::readPasses(bool offerBufferedFirst) {
    if (!ConnectionState::reads(mState)) {
        return;
    }
    if (mReadTurn != mLoop.turn()) {
        mReadTurn = mLoop.turn();
        mPassesThisTurn = 0;
    }
    const size_t size = mOptions->maxRecvBufferSize;
    char* buffer = mBuffer ? mBuffer.get() : mLoop.receiveBuffer(size);
    // The protocol takes no more: it paused, asked for the end or an abort, or the output it
    // queued is above the mark.
    const auto takesMore = [this] {
        return !mAbortAsked &&
               (mState != State::Reading || (!mProtocolPaused && !mEndAsked && !writeBlocked()));
    };
    bool peerEnded = false;
    bool failed = false;
    mInPass = true;
    if (offerBufferedFirst && mBuffered != 0) {
        // A client that sent all its requests at once may be waiting for their answers without
        // sending more.
        offer(buffer);
    }
    while (takesMore()) {
        if (mPassesThisTurn == kMaxReadPasses) {
            // More may be waiting, but other connections get their turn first.
            mLoop.nextTurn(mReadPass);
            break;
        }
        ++mPassesThisTurn;
        // The rest of a large frame goes straight where the protocol gathers it.
        const std::span<char> direct = mBuffered == 0 && ConnectionState::delivers(mState)
                                           ? mHandler->directRoom(kMaxDirectRead)
                                           : std::span<char>();
        char* into = direct.empty() ? buffer + mBuffered : direct.data();
        const size_t room = direct.empty() ? size - mBuffered : direct.size();
        const ssize_t got = ::recv(mFd, into, room, 0);
        const int error = errno;
        if (!direct.empty()) {
            take(mHandler->directTaken(got > 0 ? static_cast<size_t>(got) : 0));
        }
        if (got < 0) {
            if (error == EINTR) {
                continue;
            }
            failed = error != EAGAIN && error != EWOULDBLOCK;
            break;
        }
        if (got == 0) {
            peerEnded = true;
            break;
        }
        // A short read emptied the socket: the next bytes bring the next edge.
        const bool drained = static_cast<size_t>(got) < room && !mPeerClosing;
        if (direct.empty()) {
            mBuffered += static_cast<size_t>(got);
            offer(buffer);
        }
        if (drained || !takesMore()) {
            break;
        }
        if (mBuffered == size) {
            // A full buffer that the protocol cannot take from would never move again.
            failed = true;
            break;
        }
    }
    mInPass = false;
    keepLeftover(buffer);
    settle(peerEnded, failed);
    // What these passes produced leaves now, in one write, not after every other connection's
    // passes of the turn: a client waiting for its answers should not wait for theirs.
    if (mState != State::Closed && (mQueueHead != mQueue.size() || mState == State::Ending)) {
        writePass();
    }
}

void TcpConnection::offer(char* buffer) {
    if (!ConnectionState::delivers(mState) || mEndAsked || mAbortAsked) {
        mBuffered = 0;
        return;
    }
    const Handler::Verdict verdict = mHandler->onData(buffer, mBuffered);
    std::memmove(buffer, buffer + verdict.consumed, mBuffered - verdict.consumed);
    mBuffered -= verdict.consumed;
    take(verdict);
}

void TcpConnection::take(const Handler::Verdict& verdict) {
    if (verdict.want == Handler::Want::Pause) {
        mProtocolPaused = true;
    } else if (verdict.want == Handler::Want::End) {
        mEndAsked = true;
    }
}

void TcpConnection::keepLeftover(char* buffer) {
    if (mBuffered == 0) {
        mBuffer.reset();
    } else if (buffer != mBuffer.get()) {
        mBuffer.reset(new char[mOptions->maxRecvBufferSize]);
        std::memcpy(mBuffer.get(), buffer, mBuffered);
    }
}

void TcpConnection::settle(bool peerEnded, bool failed) {
    if (mAbortAsked || failed) {
        apply(mAbortAsked ? Event::Aborted : Event::Failed);
        return;
    }
    if (mEndAsked) {
        mEndAsked = false;
        apply(Event::EndAsked);
    }
    updatePause();
    if (peerEnded) {
        apply(Event::PeerEnded);
    }
}

void TcpConnection::resumeInput() {
    if (!mLoop.inLoopThread()) {
        mLoop.post([self = shared_from_this()] { self->resumeInput(); });
        return;
    }
    if (!mProtocolPaused) {
        return;
    }
    mProtocolPaused = false;
    // Inside a pass, the pass settles it when it ends.
    if (!mInPass) {
        updatePause();
    }
}

// ---- Output -----------------------------------------------------------------------------

void TcpConnection::write(const char* data, size_t length, Completion done) {
    if (!mLoop.inLoopThread()) {
        write(std::string(data, length), std::move(done));
        return;
    }
    if (mState == State::Closed || mState == State::Lingering) {
        return;
    }
    // Pipelined responses coalesce into one chunk, so a turn's responses leave in one piece and
    // the chunk's storage is reused across requests.
    if (mQueueHead < mQueue.size()) {
        Chunk& last = mQueue.back();
        if (!last.shared && !last.isFile() && !last.done &&
            last.owned.size() + length <= kSpareCapacity) {
            last.owned.append(data, length);
            last.done = std::move(done);
            mQueuedCost += length;
            return;
        }
    }
    Chunk chunk;
    chunk.owned.swap(mLoop.spareStorage());
    chunk.owned.assign(data, length);
    chunk.done = std::move(done);
    enqueue(std::move(chunk));
}

void TcpConnection::write(std::string&& bytes, Completion done) {
    Chunk chunk;
    chunk.owned = std::move(bytes);
    chunk.done = std::move(done);
    enqueue(std::move(chunk));
}

void TcpConnection::write(std::shared_ptr<const std::string> bytes, Completion done) {
    Chunk chunk;
    chunk.shared = std::move(bytes);
    chunk.done = std::move(done);
    enqueue(std::move(chunk));
}

void TcpConnection::writeFile(std::shared_ptr<const FileHandle> file, uint64_t size,
                              Completion done) {
    Chunk chunk;
    chunk.file = std::move(file);
    chunk.fileEnd = size;
    chunk.done = std::move(done);
    enqueue(std::move(chunk));
}

void TcpConnection::enqueue(Chunk chunk) {
    if (!mLoop.inLoopThread()) {
        // The queue belongs to the loop: a write from elsewhere is carried over to it.
        mLoop.post([self = shared_from_this(), chunk = std::move(chunk)]() mutable {
            self->enqueue(std::move(chunk));
        });
        return;
    }
    if (mState == State::Closed || mState == State::Lingering) {
        return;
    }
    mQueuedCost += chunk.left(0) + kChunkCost;
    mQueue.push_back(std::move(chunk));
    scheduleWrite();
}

void TcpConnection::scheduleWrite() {
    // A read pass writes what it produced once it is done.
    if (!mInPass && !mSocketFull && mHolds == 0) {
        mLoop.atTurnEnd(mWritePass);
    }
}

void TcpConnection::releaseOutput() {
    if (!mLoop.inLoopThread()) {
        mLoop.post([self = shared_from_this()] { self->releaseOutput(); });
        return;
    }
    if (mHolds > 0 && --mHolds == 0 && mState != State::Closed && !mSocketFull) {
        mLoop.atTurnEnd(mWritePass);
    }
}

void TcpConnection::writePass() {
    if (mState == State::Closed || mSocketFull) {
        return;
    }
    // Whatever this pass was owed from (a deadline, the turn before), what must precede the
    // output goes first, and may hold it.
    mLoop.runBeforeWrites();
    if (mHolds > 0) {
        return;
    }
    if (mWriteTurn != mLoop.turn()) {
        mWriteTurn = mLoop.turn();
        mWrittenThisTurn = 0;
    }
    Wrote wrote = Wrote::Some;
    while (mQueueHead < mQueue.size()) {
        if (mWrittenThisTurn >= kMaxWritePerTurn) {
            // A fast reader of a large file shares the worker with the others.
            mLoop.nextTurn(mWritePass);
            break;
        }
        wrote = writeSome();
        if (wrote != Wrote::Some) {
            break;
        }
    }
    switch (wrote) {
    case Wrote::Full:
        mSocketFull = true;
        break;
    case Wrote::Failed:
        apply(Event::Failed);
        break;
    case Wrote::Cut:
        dropQueue();
        apply(Event::OutputCut);
        break;
    case Wrote::Some:
        if (mQueueHead == mQueue.size()) {
            if (mQueue.capacity() > kRetainedQueueSlots) {
                // A burst of pipelined pieces is over; an idle connection holds no queue.
                std::vector<Chunk>().swap(mQueue);
            }
            mQueuePaused = false;
            apply(Event::Drained);
            if (mState != State::Closed) {
                updatePause();
            }
        }
        break;
    }
    if (!mCompleted.empty()) {
        // After the pass: a completion may write, end or abort, and finds a settled connection.
        auto completed = std::move(mCompleted);
        mCompleted.clear();
        for (auto& done : completed) {
            done();
        }
    }
}

TcpConnection::Wrote TcpConnection::writeSome() {
    ssize_t written = 0;
    size_t offered = 0;
    Chunk& head = mQueue[mQueueHead];
    const bool fromFile = head.isFile();
    if (fromFile) {
        auto offset = static_cast<off_t>(head.fileOffset);
        offered = static_cast<size_t>(std::min<uint64_t>(head.left(0), kSendfileChunk));
        written = offered == 0 ? 0 : ::sendfile(mFd, head.file->fd(), &offset, offered);
        if (written == 0 && offered != 0) {
            // The file is shorter than the head promised: nothing more is sent as if complete.
            return Wrote::Cut;
        }
    } else {
        std::array<iovec, kMaxGatheredBuffers> pieces;
        size_t count = 0;
        size_t i = mQueueHead;
        for (; i < mQueue.size() && count < pieces.size() && !mQueue[i].isFile(); ++i) {
            const std::string& bytes = mQueue[i].bytes();
            const size_t skip = i == mQueueHead ? mHeadOffset : 0;
            pieces[count++] = {const_cast<char*>(bytes.data()) + skip, bytes.size() - skip};
            offered += bytes.size() - skip;
        }
        msghdr message{};
        message.msg_iov = pieces.data();
        message.msg_iovlen = count;
        // A head followed by a file: the file's first bytes join it in one segment. The last
        // bytes before the end wait for the shutdown that follows them at once, so the FIN
        // leaves in their segment: one segment, one acknowledgement and one wake-up of the
        // client fewer per connection.
        const bool last = i == mQueue.size() && mState == State::Ending;
        const int more = last || (i < mQueue.size() && mQueue[i].isFile()) ? MSG_MORE : 0;
        written = ::sendmsg(mFd, &message, MSG_NOSIGNAL | more);
    }
    if (written < 0) {
        if (errno == EINTR) {
            return Wrote::Some;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? Wrote::Full : Wrote::Failed;
    }
    consumeWritten(static_cast<size_t>(written));
    if (!fromFile && static_cast<size_t>(written) < offered) {
        // The socket is full: trying again now would only fail; its writable edge will come. (A
        // short sendfile may only mean the file ended: the next call tells.)
        return Wrote::Full;
    }
    return Wrote::Some;
}

void TcpConnection::consumeWritten(size_t written) {
    mQueuedCost -= written;
    mWrittenTotal += written;
    mWrittenThisTurn += written;
    while (mQueueHead < mQueue.size()) {
        Chunk& head = mQueue[mQueueHead];
        if (head.isFile()) {
            head.fileOffset += written;
            written = 0;
            if (head.fileOffset < head.fileEnd) {
                return;
            }
        } else {
            const size_t left = head.bytes().size() - mHeadOffset;
            if (written < left) {
                mHeadOffset += written;
                return;
            }
            written -= left;
            mHeadOffset = 0;
        }
        mQueuedCost -= kChunkCost;
        if (head.done) {
            mCompleted.push_back(std::move(head.done));
        }
        release(head);
        ++mQueueHead;
        if (mQueueHead == mQueue.size()) {
            mQueue.clear();
            mQueueHead = 0;
        }
        if (written == 0 && (mQueueHead >= mQueue.size() || mQueue[mQueueHead].left(0) != 0)) {
            return;
        }
    }
}

void TcpConnection::release(Chunk& chunk) {
    chunk.shared.reset();
    chunk.file.reset();
    if (chunk.owned.capacity() <= kSpareCapacity) {
        chunk.owned.clear();
        mLoop.spareStorage().swap(chunk.owned);
        return;
    }
    std::string().swap(chunk.owned);
}

void TcpConnection::dropQueue() {
    // Completions of unwritten pieces never run.
    for (size_t i = mQueueHead; i < mQueue.size(); ++i) {
        release(mQueue[i]);
    }
    std::vector<Chunk>().swap(mQueue);
    mQueueHead = 0;
    mHeadOffset = 0;
    mQueuedCost = 0;
}

// ---- The end and the clock --------------------------------------------------------------

void TcpConnection::endAfterWrites() {
    if (!mLoop.inLoopThread()) {
        mLoop.post([self = shared_from_this()] { self->endAfterWrites(); });
        return;
    }
    if (mInPass) {
        mEndAsked = true;
        return;
    }
    apply(Event::EndAsked);
    // The sending side is shut by a write pass that finds nothing left: what this turn still
    // queues goes out first.
    if (mState == State::Ending || mState == State::PeerDone) {
        scheduleWrite();
    }
}

void TcpConnection::abort() {
    if (!mLoop.inLoopThread()) {
        mLoop.post([self = shared_from_this()] { self->abort(); });
        return;
    }
    if (mInPass) {
        mAbortAsked = true;
        return;
    }
    apply(Event::Aborted);
}

void TcpConnection::setTimeout(Duration timeout) {
    if (ConnectionState::protocolTimed(mState)) {
        mWrittenAtDeadline = mWrittenTotal;
        mLoop.deadlines().schedule(*this, timeout);
    }
}

void TcpConnection::clearTimeout() {
    if (ConnectionState::protocolTimed(mState)) {
        mLoop.deadlines().cancel(*this);
    }
}

void TcpConnection::onDeadline() {
    if (mState == State::Closed) {
        return;
    }
    if (mQueueHead != mQueue.size()) {
        // Output is waiting. The socket may have room the kernel did not announce (it wakes
        // writers only once a good share is free): try, and count what it took since the last
        // deadline.
        mSocketFull = false;
        writePass();
        if (mState == State::Closed) {
            return;
        }
        if (mWrittenTotal != mWrittenAtDeadline) {
            // The client is slow but still reading what it asked for.
            mWrittenAtDeadline = mWrittenTotal;
            if (!isScheduled()) {
                mLoop.deadlines().schedule(*this, ConnectionState::protocolTimed(mState)
                                                      ? mOptions->idleTimeout
                                                      : mOptions->lingerTimeout);
            }
            return;
        }
    }
    apply(Event::Deadline);
}

} // namespace net
