#include "net/stream/output_queue.h"

#include "net/limits.h"
#include "net/memory/shared_bytes.h"

#include <array>
#include <cerrno>

namespace net {

void OutputQueue::copy(const char* data, size_t length, Completion done) {
    if (!empty()) {
        Chunk& last = mChunks.back();
        if (last.shared() == nullptr && last.isBytes() && !last.done &&
            last.owned.size() + length <= kSpareCapacity) {
            last.owned.append(data, length);
            last.done = std::move(done);
            mCost += length;
            charge(last);
            return;
        }
    }
    Chunk& chunk = append();
    // The storage a written piece left: a connection's responses reuse one allocation.
    chunk.owned.swap(mSpare);
    chunk.owned.assign(data, length);
    chunk.done = std::move(done);
    queued(chunk);
}

void OutputQueue::push(std::string&& bytes, Completion done) {
    Chunk& chunk = append();
    chunk.owned = std::move(bytes);
    chunk.done = std::move(done);
    queued(chunk);
}

void OutputQueue::push(std::shared_ptr<const std::string> bytes, Completion done) {
    Chunk& chunk = append();
    chunk.source = std::move(bytes);
    chunk.done = std::move(done);
    queued(chunk);
}

void OutputQueue::pushFile(std::shared_ptr<const FileHandle> file, uint64_t size, Completion done) {
    Chunk& chunk = append();
    chunk.source = FileRange{std::move(file), 0, size};
    chunk.done = std::move(done);
    queued(chunk);
}

void OutputQueue::pushGate(const std::shared_ptr<OutputGate>& gate) {
    // A passed entry holds no gate, so an equal one is still ahead.
    const auto* last = mLastGateIndex < mChunks.size() ? mChunks[mLastGateIndex].gate() : nullptr;
    if (gate->isOpen() || (last != nullptr && *last == gate)) {
        return;
    }
    mLastGateIndex = static_cast<uint32_t>(mChunks.size());
    Chunk& chunk = append();
    chunk.source = gate;
    queued(chunk);
}

void OutputQueue::queued(Chunk& chunk) {
    mCost += chunk.left(0) + kChunkCost;
    charge(chunk);
}

void OutputQueue::charge(Chunk& chunk) {
    // Shared bytes counted where they were made (a broadcast, the file cache) and file ranges
    // cost only their record. Other shared bytes are charged in full: whoever else holds them
    // may let them go at any time, and leave them to this queue alone.
    const auto* shared = chunk.shared();
    const size_t bytes = shared == nullptr ? MemoryAccount::storageOf(chunk.owned)
                         : SharedBytes::countedElsewhere(*shared)
                             ? 0
                             : MemoryAccount::storageOf(**shared);
    const size_t held = kChunkCost + bytes;
    if (held > chunk.charged) {
        mAccount.grow(held - chunk.charged);
        mHeld += held - chunk.charged;
        chunk.charged = held;
    }
}

OutputQueue::Wrote OutputQueue::write(Sink& sink, bool endsAfter, uint64_t sentLimit) {
    Wrote wrote = Wrote::All;
    while (!empty() && mSent < sentLimit && wrote == Wrote::All) {
        wrote = writeOnce(sink, endsAfter);
    }
    mSinkFull = wrote == Wrote::Full;
    if (empty() && mChunks.capacity() > kRetainedQueueSlots) {
        // A burst of pipelined pieces is over; an idle connection holds no queue.
        std::vector<Chunk>().swap(mChunks);
    }
    return wrote;
}

OutputQueue::Wrote OutputQueue::writeOnce(Sink& sink, bool endsAfter) {
    const Chunk& head = mChunks[mHead];
    if (const auto* gate = head.gate()) {
        if (!(*gate)->isOpen()) {
            return Wrote::Gated;
        }
        consume(0);
        return Wrote::All;
    }
    return head.file() != nullptr ? sendFile(sink) : sendBytes(sink, endsAfter);
}

OutputQueue::Wrote OutputQueue::sendFile(Sink& sink) {
    const FileRange& range = *mChunks[mHead].file();
    const auto offered =
        static_cast<size_t>(std::min<uint64_t>(range.end - range.offset, kSendfileChunk));
    const ssize_t taken = offered == 0 ? 0 : sink.sendFile(range.file->fd(), range.offset, offered);
    if (taken < 0) {
        return errno == EINTR                            ? Wrote::All
               : errno == EAGAIN || errno == EWOULDBLOCK ? Wrote::Full
                                                         : Wrote::Failed;
    }
    if (taken == 0 && offered != 0) {
        // The file is shorter than the head promised: nothing more is sent as if complete.
        return Wrote::Cut;
    }
    // A short send may only mean the file ended: the next call tells.
    consume(static_cast<size_t>(taken));
    return Wrote::All;
}

OutputQueue::Wrote OutputQueue::sendBytes(Sink& sink, bool endsAfter) {
    std::array<iovec, kMaxGatheredBuffers> pieces;
    size_t count = 0;
    size_t offered = 0;
    size_t i = mHead;
    for (; i < mChunks.size() && count < pieces.size() && mChunks[i].isBytes(); ++i) {
        const std::string& bytes = mChunks[i].bytes();
        const size_t skip = i == mHead ? mHeadOffset : 0;
        pieces[count++] = {const_cast<char*>(bytes.data()) + skip, bytes.size() - skip};
        offered += bytes.size() - skip;
    }
    // A head followed by a file: the file's first bytes join it in one segment. The last bytes
    // before the end wait for the shutdown that follows them at once, so the FIN leaves in their
    // segment: one segment, one acknowledgement and one wake-up of the client fewer.
    const bool more =
        (i == mChunks.size() && endsAfter) || (i < mChunks.size() && mChunks[i].file() != nullptr);
    const ssize_t taken = sink.send(pieces.data(), count, more);
    if (taken < 0) {
        return errno == EINTR                            ? Wrote::All
               : errno == EAGAIN || errno == EWOULDBLOCK ? Wrote::Full
                                                         : Wrote::Failed;
    }
    consume(static_cast<size_t>(taken));
    // Trying again at once would only fail: the sink's room will be announced.
    return static_cast<size_t>(taken) < offered ? Wrote::Full : Wrote::All;
}

void OutputQueue::consume(size_t taken) {
    mCost -= taken;
    mSent += taken;
    while (!empty()) {
        Chunk& head = mChunks[mHead];
        if (const auto* gate = head.gate()) {
            // Passed only once open, by writeOnce.
            if (!(*gate)->isOpen()) {
                return;
            }
        } else if (FileRange* range = head.file()) {
            range->offset += taken;
            taken = 0;
            if (range->offset < range->end) {
                return;
            }
        } else {
            const size_t left = head.bytes().size() - mHeadOffset;
            if (taken < left) {
                mHeadOffset += taken;
                return;
            }
            taken -= left;
            mHeadOffset = 0;
        }
        mCost -= kChunkCost;
        if (head.done) {
            mCompleted.push_back(std::move(head.done));
        }
        release(head);
        ++mHead;
        if (empty()) {
            mChunks.clear();
            mHead = 0;
        }
        // An empty piece next is finished by this send too; a gate is passed by writeOnce.
        if (taken == 0 &&
            (empty() || mChunks[mHead].left(0) != 0 || mChunks[mHead].gate() != nullptr)) {
            return;
        }
    }
}

void OutputQueue::release(Chunk& chunk) {
    mAccount.shrink(chunk.charged);
    mHeld -= chunk.charged;
    chunk.charged = 0;
    chunk.source = Source();
    chunk.done = nullptr;
    if (chunk.owned.capacity() <= kSpareCapacity) {
        chunk.owned.clear();
        mSpare.swap(chunk.owned);
        return;
    }
    std::string().swap(chunk.owned);
}

std::vector<OutputQueue::Completion> OutputQueue::takeCompleted() {
    std::vector<Completion> completed;
    completed.swap(mCompleted);
    return completed;
}

void OutputQueue::drop() {
    for (size_t i = mHead; i < mChunks.size(); ++i) {
        release(mChunks[i]);
    }
    std::vector<Chunk>().swap(mChunks);
    mHead = 0;
    mHeadOffset = 0;
    mCost = 0;
}

} // namespace net
