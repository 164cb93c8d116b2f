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
    loop.adopt(connection);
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

void TcpConnection::start(std::shared_ptr<Handler> handler) {
    mHandler = std::move(handler);
    // Registered once for both directions, edge-triggered: bytes already waiting show at once.
    mLoop.watch(mFd, *this);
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

// ---- Input -------------------------------------------------------------------------------

void TcpConnection::onEvents(uint32_t events) {
    if (mPhase == Phase::Closed) {
        return;
    }
    // A reset or a failure shows as an error event: the next write finds out, whatever the input.
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 && mOutput == Output::Blocked) {
        mOutput = Output::Queued;
        mLoop.flushAtTurnEnd(*this);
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

void TcpConnection::readAgain() {
    if (mPhase != Phase::Closed && mInput == Input::Active) {
        // What the protocol left in the buffer first: a client that sent all its requests at
        // once may be waiting for their answers without sending more.
        readPasses(true);
    }
}

void TcpConnection::readPasses(bool offerBufferedFirst) {
    if (mInput != Input::Active) {
        return;
    }
    const size_t size = mOptions->maxRecvBufferSize;
    char* buffer = mBuffer ? mBuffer.get() : mLoop.receiveBuffer(size);
    if (offerBufferedFirst && mBuffered != 0) {
        deliver(buffer);
        if (mPhase == Phase::Closed || mInput != Input::Active) {
            keepLeftover(buffer);
            return;
        }
    }
    for (size_t pass = 1;; ++pass) {
        const size_t room = size - mBuffered;
        const ssize_t got = ::recv(mFd, buffer + mBuffered, room, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            close();
            return;
        }
        if (got == 0) {
            keepLeftover(buffer);
            onPeerDone();
            return;
        }
        mBuffered += static_cast<size_t>(got);
        // A short read emptied the socket: the next bytes bring the next edge.
        const bool drained = static_cast<size_t>(got) < room && !mPeerClosing;
        deliver(buffer);
        if (mPhase == Phase::Closed) {
            return;
        }
        if (mInput != Input::Active) {
            break;
        }
        if (mBuffered == size) {
            // A full buffer that the protocol cannot take from would never move again.
            close();
            return;
        }
        if (drained) {
            break;
        }
        if (pass == kMaxReadPasses) {
            // More is waiting, but other connections get their turn first.
            mLoop.readNextTurn(shared_from_this());
            break;
        }
    }
    keepLeftover(buffer);
    // What these passes produced leaves now, in one write, not after every other connection's
    // passes of the turn: a client waiting for its answers should not wait for theirs.
    if (mOutput == Output::Queued) {
        mLoop.runBeforeWrites();
        flush();
    }
}

void TcpConnection::deliver(char* buffer) {
    if (mPhase != Phase::Open) {
        mBuffered = 0;
        return;
    }
    const size_t consumed = mHandler->onData(buffer, mBuffered);
    if (mPhase == Phase::Closed) {
        return;
    }
    if (mPhase != Phase::Open) {
        // The end was asked for: the rest is dropped.
        mBuffered = 0;
        return;
    }
    std::memmove(buffer, buffer + consumed, mBuffered - consumed);
    mBuffered -= consumed;
    if (writeBlocked()) {
        mInput = Input::Paused;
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

void TcpConnection::onPeerDone() {
    mInput = Input::PeerDone;
    if (mPhase == Phase::Lingering || mOutput == Output::Idle) {
        // Nothing more will come and nothing is left to send.
        close();
    }
}

// ---- Output ------------------------------------------------------------------------------

void TcpConnection::write(const char* data, size_t length, Completion done) {
    if (!mLoop.inLoopThread()) {
        write(std::string(data, length), std::move(done));
        return;
    }
    if (mPhase == Phase::Closed || mPhase == Phase::Lingering) {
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
    if (mPhase == Phase::Closed || mPhase == Phase::Lingering) {
        return;
    }
    mQueuedCost += chunk.left(0) + kChunkCost;
    mQueue.push_back(std::move(chunk));
    if (mOutput == Output::Idle) {
        mOutput = Output::Queued;
        mLoop.flushAtTurnEnd(*this);
    }
}

bool TcpConnection::writeBlocked() const { return mQueuedCost > mOptions->writeHighWater; }

void TcpConnection::flush() {
    if (mPhase == Phase::Closed || mOutput != Output::Queued) {
        return;
    }
    while (mQueueHead < mQueue.size()) {
        if (!writeSome()) {
            return;
        }
    }
    mOutput = Output::Idle;
    afterDrain();
}

bool TcpConnection::writeSome() {
    ssize_t written = 0;
    size_t offered = 0;
    Chunk& head = mQueue[mQueueHead];
    const bool fromFile = head.isFile();
    if (fromFile) {
        auto offset = static_cast<off_t>(head.fileOffset);
        offered = static_cast<size_t>(std::min<uint64_t>(head.left(0), kSendfileChunk));
        written = offered == 0 ? 0 : ::sendfile(mFd, head.file->fd(), &offset, offered);
        if (written == 0 && offered != 0) {
            // The file is shorter than the head promised: send nothing more as if complete.
            dropQueue();
            mPhase = Phase::Ending;
            shutdownSending();
            return false;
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
        const bool last = i == mQueue.size() && mPhase == Phase::Ending;
        const int more = last || (i < mQueue.size() && mQueue[i].isFile()) ? MSG_MORE : 0;
        written = ::sendmsg(mFd, &message, MSG_NOSIGNAL | more);
    }
    if (written < 0) {
        if (errno == EINTR) {
            return true;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            mOutput = Output::Blocked;
            return false;
        }
        close();
        return false;
    }
    consumeWritten(static_cast<size_t>(written));
    if (mPhase == Phase::Closed) {
        return false;
    }
    if (!fromFile && static_cast<size_t>(written) < offered) {
        // The socket is full: trying again now would only fail; its writable edge will come. (A
        // short sendfile may only mean the file ended: the next call tells.)
        mOutput = Output::Blocked;
        return false;
    }
    return true;
}

void TcpConnection::consumeWritten(size_t written) {
    mQueuedCost -= written;
    mWrittenTotal += written;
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
        Completion done = std::move(head.done);
        release(head);
        ++mQueueHead;
        if (mQueueHead == mQueue.size()) {
            mQueue.clear();
            mQueueHead = 0;
        }
        if (done) {
            done();
            if (mPhase == Phase::Closed) {
                return;
            }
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
    mLoop.trimMemorySoon();
}

void TcpConnection::dropQueue() {
    if (mQueuedCost > kSpareCapacity) {
        // What a large queue took goes back to the system, not only to the allocator.
        mLoop.trimMemorySoon();
    }
    // Completions of unwritten pieces never run.
    for (size_t i = mQueueHead; i < mQueue.size(); ++i) {
        release(mQueue[i]);
    }
    std::vector<Chunk>().swap(mQueue);
    mQueueHead = 0;
    mHeadOffset = 0;
    mQueuedCost = 0;
}

void TcpConnection::afterDrain() {
    if (mQueue.capacity() > 4) {
        // A burst of pipelined pieces is over; an idle connection holds no queue.
        std::vector<Chunk>().swap(mQueue);
    }
    if (mPhase == Phase::Ending) {
        shutdownSending();
        return;
    }
    if (mInput == Input::PeerDone) {
        close();
        return;
    }
    if (mInput == Input::Paused) {
        mInput = Input::Active;
        mLoop.readNextTurn(shared_from_this());
    }
}

// ---- The end -----------------------------------------------------------------------------

void TcpConnection::endAfterWrites() {
    if (!mLoop.inLoopThread()) {
        mLoop.post([self = shared_from_this()] { self->endAfterWrites(); });
        return;
    }
    if (mPhase != Phase::Open) {
        return;
    }
    mPhase = Phase::Ending;
    if (mInput == Input::Paused) {
        // Reading goes on, to drop what the client still sends.
        mInput = Input::Active;
        mLoop.readNextTurn(shared_from_this());
    }
    if (mOutput == Output::Idle) {
        // Not at once: the end comes after the turn, like every write.
        mOutput = Output::Queued;
        mLoop.flushAtTurnEnd(*this);
    }
}

void TcpConnection::shutdownSending() {
    ::shutdown(mFd, SHUT_WR);
    mPhase = Phase::Lingering;
    mOutput = Output::Idle;
    if (mInput == Input::PeerDone) {
        close();
        return;
    }
    // The client now owes its end of stream; it gets a short while for it.
    mLoop.deadlines().schedule(*this, mOptions->lingerTimeout);
}

void TcpConnection::close() {
    if (mPhase == Phase::Closed) {
        return;
    }
    mPhase = Phase::Closed;
    // Closing the only descriptor of the socket also takes it out of the loop's epoll set.
    ::close(mFd);
    mFd = -1;
    mLoop.deadlines().cancel(*this);
    dropQueue();
    mBuffer.reset();
    mBuffered = 0;
    mLoop.release(*this);
}

void TcpConnection::setTimeout(Duration timeout) {
    mWrittenAtDeadline = mWrittenTotal;
    if (mPhase == Phase::Open) {
        mLoop.deadlines().schedule(*this, timeout);
    }
}

void TcpConnection::clearTimeout() { mLoop.deadlines().cancel(*this); }

void TcpConnection::onDeadline() {
    if (mPhase == Phase::Closed) {
        return;
    }
    if (mOutput != Output::Idle) {
        // Output is waiting. The socket may have room the kernel did not announce (it wakes
        // writers only once a good share is free): try, and count what it took since the last
        // deadline.
        mOutput = Output::Queued;
        flush();
        if (mPhase == Phase::Closed) {
            return;
        }
        if (mWrittenTotal != mWrittenAtDeadline) {
            // The client is slow but still reading what it asked for.
            mWrittenAtDeadline = mWrittenTotal;
            if (!isScheduled()) {
                mLoop.deadlines().schedule(*this, mOptions->idleTimeout);
            }
            return;
        }
    }
    close();
}

} // namespace net
