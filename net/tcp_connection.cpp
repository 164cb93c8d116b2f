#include "net/tcp_connection.h"

#include "net/limits.h"

#include <asio/post.hpp>

#include <malloc.h>

#include <array>
#include <cstring>
#include <span>

namespace net {

namespace {
// Written chunks up to this size donate their storage to the next copied send.
constexpr size_t kSpareCapacity = 64 * 1024;

/// Storage of a written chunk, kept for the next copied send of any connection of this worker:
/// idle connections hold none.
std::string& spareStorage() {
    thread_local std::string spare;
    return spare;
}
} // namespace

TcpConnection::TcpConnection(StreamSocket socket, size_t recvBufferSize)
    : mSocket(std::move(socket)),
      mDeadlines(asio::use_service<DeadlineQueue>(mSocket.get_executor().context())),
      mBufferSize(recvBufferSize) {
    asio::error_code ec;
    // Writes are tried at once and only wait for the socket when it is full.
    mSocket.non_blocking(true, ec);
}

TcpConnection::~TcpConnection() {
    // Unscheduled already when the loop shut down; then the queue must not be touched.
    if (isScheduled()) {
        mDeadlines.cancel(*this);
    }
}

void TcpConnection::start(std::shared_ptr<Handler> handler) {
    mHandler = std::move(handler);
    startRead();
}

bool TcpConnection::onWorkerThread() { return mSocket.get_executor().running_in_this_thread(); }

void TcpConnection::send(const char* data, size_t length, Completion done) {
    if (!onWorkerThread()) {
        send(std::string(data, length), std::move(done));
        return;
    }
    if (!mOpen) {
        return;
    }
    // Pipelined responses coalesce into one chunk, so a batch leaves in one write and the
    // chunk's storage is reused across requests.
    if (mQueueHead < mQueue.size()) {
        Chunk& last = mQueue.back();
        if (!last.shared && !last.done && last.owned.size() + length <= kSpareCapacity) {
            last.owned.append(data, length);
            last.done = std::move(done);
            mQueuedBytes += length;
            if (!mInBatch) {
                flush();
            }
            return;
        }
    }
    Chunk chunk;
    chunk.owned.swap(spareStorage());
    chunk.owned.assign(data, length);
    chunk.done = std::move(done);
    enqueue(std::move(chunk));
}

void TcpConnection::send(std::string&& bytes, Completion done) {
    Chunk chunk;
    chunk.owned = std::move(bytes);
    chunk.done = std::move(done);
    enqueue(std::move(chunk));
}

void TcpConnection::send(std::shared_ptr<const std::string> bytes, Completion done) {
    Chunk chunk;
    chunk.shared = std::move(bytes);
    chunk.done = std::move(done);
    enqueue(std::move(chunk));
}

void TcpConnection::enqueue(Chunk chunk) {
    if (!onWorkerThread()) {
        // The queue belongs to the worker: a send from elsewhere is carried over to it.
        asio::post(mSocket.get_executor(),
                   [self = shared_from_this(), chunk = std::move(chunk)]() mutable {
                       self->enqueue(std::move(chunk));
                   });
        return;
    }
    if (!mOpen) {
        return;
    }
    mQueuedBytes += chunk.bytes().size();
    mQueue.push_back(std::move(chunk));
    if (!mInBatch) {
        flush();
    }
}

void TcpConnection::postShutdown() {
    asio::post(mSocket.get_executor(), [self = shared_from_this()] {
        if (!self->mOpen || self->mShutDown) {
            return;
        }
        if (self->mQueuedBytes == 0) {
            self->shutdownNow();
        } else {
            self->mShutdownPending = true;
        }
    });
}

void TcpConnection::shutdownNow() {
    asio::error_code ec;
    mSocket.shutdown(asio::socket_base::shutdown_send, ec);
    mShutDown = true;
    mShutdownPending = false;
    // The client now owes us its close; it gets a short while for it.
    setTimeout(kHalfCloseTimeout);
}

void TcpConnection::close() {
    if (!mOpen) {
        return;
    }
    mOpen = false;
    asio::error_code ec;
    mSocket.close(ec);
    mDeadlines.cancel(*this);
    // Completions of unwritten buffers never run.
    for (size_t i = mQueueHead; i < mQueue.size(); ++i) {
        release(mQueue[i]);
    }
    mQueue.clear();
    mQueueHead = 0;
    mHeadOffset = 0;
    mQueuedBytes = 0;
}

void TcpConnection::startRead() {
    if (mReading || !mOpen || mReadPaused) {
        return;
    }
    mReading = true;
    // Wait for bytes rather than read into a buffer: no read is tried before the socket has
    // something, and an idle connection holds no receive buffer.
    mSocket.async_wait(asio::socket_base::wait_read,
                       [self = shared_from_this()](const asio::error_code& ec) {
                           self->mReading = false;
                           if (ec) {
                               self->close();
                               return;
                           }
                           self->readPasses(true);
                       });
}

char* TcpConnection::passBuffer() {
    if (mBuffer) {
        return mBuffer.get();
    }
    // Connections with nothing left over share their worker's buffer for a pass.
    thread_local std::unique_ptr<char[]> shared;
    thread_local size_t sharedSize = 0;
    if (sharedSize < mBufferSize) {
        shared.reset(new char[mBufferSize]);
        sharedSize = mBufferSize;
    }
    return shared.get();
}

void TcpConnection::keepLeftover(char* buffer) {
    if (mBuffered == 0) {
        mBuffer.reset();
    } else if (buffer != mBuffer.get()) {
        mBuffer.reset(new char[mBufferSize]);
        std::memcpy(mBuffer.get(), buffer, mBuffered);
    }
}

void TcpConnection::readPasses(bool readFirst) {
    if (!mOpen) {
        return;
    }
    char* buffer = passBuffer();
    bool stoppedEarly = false;
    for (size_t pass = 1;; ++pass) {
        if (readFirst || pass > 1) {
            asio::error_code ec;
            const size_t got =
                mSocket.read_some(asio::buffer(buffer + mBuffered, mBufferSize - mBuffered), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                break;
            }
            if (ec) {
                keepLeftover(buffer);
                flush();
                onReadError(ec);
                return;
            }
            mBuffered += got;
        }
        const bool filled = mBuffered == mBufferSize;
        mInBatch = true;
        const size_t consumed = mHandler->onData(buffer, mBuffered);
        mInBatch = false;
        if (!mOpen) {
            return;
        }
        // The protocol may have left whole requests behind because the output is blocked.
        stoppedEarly = isWriteBlocked();
        if (consumed != 0) {
            std::memmove(buffer, buffer + consumed, mBuffered - consumed);
            mBuffered -= consumed;
        }
        if (mBuffered == mBufferSize && !stoppedEarly) {
            // A full buffer that the protocol cannot take from would never move again.
            close();
            return;
        }
        // A pass that filled the buffer means more is waiting: read it at once, so that its
        // responses leave together with these in one write.
        if (!filled || stoppedEarly || pass == kMaxReadPasses) {
            break;
        }
    }
    keepLeftover(buffer);

    flush();
    if (!mOpen) {
        return;
    }
    if (isWriteBlocked()) {
        mReadPaused = true;
        return;
    }
    if (stoppedEarly) {
        resumeRead();
        return;
    }
    startRead();
}

void TcpConnection::onReadError(const asio::error_code& ec) {
    if (!mOpen) {
        return;
    }
    if (ec == asio::error::eof && mQueuedBytes != 0) {
        // The client finished sending; it still gets what it is owed.
        mPeerClosed = true;
        return;
    }
    close();
}

bool TcpConnection::isWriteBlocked() const { return mQueuedBytes > kWriteHighWater; }

void TcpConnection::resumeRead() {
    if (mBuffered == 0) {
        startRead();
        return;
    }
    // What the protocol left in the buffer is offered again before anything new is read: a
    // client that sent all its requests at once may be waiting for them without sending more.
    mReading = true;
    asio::post(mSocket.get_executor(), [self = shared_from_this()] {
        self->mReading = false;
        self->readPasses(false);
    });
}

void TcpConnection::flush() {
    if (mFlushing || mWriteWaiting || !mOpen) {
        return;
    }
    mFlushing = true;
    while (mOpen && mQueueHead < mQueue.size()) {
        std::array<asio::const_buffer, kMaxGatheredBuffers> buffers;
        size_t count = 0;
        for (size_t i = mQueueHead; i < mQueue.size() && count < buffers.size(); ++i) {
            const std::string& bytes = mQueue[i].bytes();
            const size_t skip = i == mQueueHead ? mHeadOffset : 0;
            buffers[count++] = asio::buffer(bytes.data() + skip, bytes.size() - skip);
        }
        asio::error_code ec;
        const size_t written =
            mSocket.write_some(std::span<const asio::const_buffer>(buffers.data(), count), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            mWriteWaiting = true;
            mLastWriteProgress = Clock::now();
            mSocket.async_wait(asio::socket_base::wait_write,
                               [self = shared_from_this()](const asio::error_code& waitEc) {
                                   self->mWriteWaiting = false;
                                   self->mLastWriteProgress = Clock::now();
                                   if (!waitEc) {
                                       self->flush();
                                   }
                               });
            break;
        }
        if (ec) {
            close();
            break;
        }
        consumeWritten(written);
    }
    mFlushing = false;
    if (mOpen && mQueueHead == mQueue.size()) {
        afterDrain();
    }
}

void TcpConnection::consumeWritten(size_t written) {
    mQueuedBytes -= written;
    while (written != 0 || (mQueueHead < mQueue.size() && mQueue[mQueueHead].bytes().empty())) {
        Chunk& head = mQueue[mQueueHead];
        const size_t left = head.bytes().size() - mHeadOffset;
        if (written < left) {
            mHeadOffset += written;
            return;
        }
        written -= left;
        mHeadOffset = 0;
        Completion done = std::move(head.done);
        release(head);
        ++mQueueHead;
        if (mQueueHead == mQueue.size()) {
            mQueue.clear();
            mQueueHead = 0;
        }
        if (done) {
            done();
            if (!mOpen) {
                return;
            }
        }
    }
}

void TcpConnection::release(Chunk& chunk) {
    if (chunk.shared) {
        chunk.shared.reset();
        return;
    }
    if (chunk.owned.capacity() <= kSpareCapacity) {
        chunk.owned.clear();
        spareStorage().swap(chunk.owned);
        return;
    }
    std::string().swap(chunk.owned);
    scheduleMemoryTrim();
}

void TcpConnection::scheduleMemoryTrim() {
    // The allocator keeps what large responses freed; once a burst of them is over, hand the
    // memory back to the system. One pending trim per worker thread.
    thread_local bool scheduled = false;
    if (scheduled) {
        return;
    }
    scheduled = true;
    auto timer = std::make_shared<Timer>(mSocket.get_executor(), kMemoryTrimDelay);
    timer->async_wait([timer](const asio::error_code& ec) {
        scheduled = false;
        if (!ec) {
            malloc_trim(0);
        }
    });
}

void TcpConnection::afterDrain() {
    if (mShutdownPending) {
        shutdownNow();
    }
    if (mPeerClosed) {
        close();
        return;
    }
    if (mReadPaused) {
        mReadPaused = false;
        resumeRead();
    }
}

void TcpConnection::setTimeout(Clock::duration timeout) {
    if (mOpen) {
        mDeadlines.schedule(*this, timeout);
    }
}

void TcpConnection::clearTimeout() { mDeadlines.cancel(*this); }

void TcpConnection::onDeadline() {
    if (!mOpen) {
        return;
    }
    if (mWriteWaiting && Clock::now() - mLastWriteProgress < kIdleTimeout) {
        // The client is slow but still reading what it asked for.
        mDeadlines.schedule(*this, kIdleTimeout);
        return;
    }
    // Closing may drop what keeps this connection alive; keep it until close() is done.
    const auto self = shared_from_this();
    close();
}

} // namespace net
