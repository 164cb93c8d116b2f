#pragma once

#include "net/loop/loop_backend.h"
#include "net/memory/memory_account.h"
#include "net/stream/file_handle.h"
#include "net/stream/output_gate.h"
#include "net/stream/transport.h"

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace net {

/// A connection's unsent output, in order: small copies gathered into one piece, bytes of their
/// own or shared, ranges of open files, and gates that what follows them waits for. It hands
/// what leads to a sink, keeps what the sink left, and keeps the completions of what was written
/// for the caller to run. Every question of order is answered here: the writer stops at a closed
/// gate as it stops at a full sink. What it has to send is one number, its cost, which the
/// high-water mark reads; what it holds of memory (bytes of its own, a shared buffer no one else
/// holds, each piece's record) it charges to its connection's account.
class OutputQueue {
public:
    using Completion = Transport::Completion;

    /// Where the output goes: the socket, or a test's fake. Each returns what it took, or -1 with
    /// errno set, as sendmsg and sendfile do.
    class Sink {
    public:
        /// Takes the gathered pieces in one call; `more` when more follows at once.
        virtual ssize_t send(const iovec* pieces, size_t count, bool more) = 0;
        /// Takes up to `length` bytes of the open file `fd` from `offset`.
        virtual ssize_t sendFile(int fd, uint64_t offset, size_t length) = 0;

    protected:
        ~Sink() = default;
    };

    /// A connected stream socket, through its loop's back end.
    class SocketSink final : public Sink {
    public:
        SocketSink(LoopBackend& backend, int fd) : mBackend(backend), mFd(fd) {}
        ssize_t send(const iovec* pieces, size_t count, bool more) override {
            return mBackend.send(mFd, pieces, count, more);
        }
        ssize_t sendFile(int fd, uint64_t offset, size_t length) override {
            return mBackend.sendFile(mFd, fd, offset, length);
        }

    private:
        LoopBackend& mBackend;
        int mFd;
    };

    enum class Wrote {
        All,    ///< the sink took all it was offered: more may follow now
        Full,   ///< the sink took less than it was offered: wait until it has room
        Failed, ///< the sink failed; errno says why
        Cut,    ///< a file ended before its range did: the rest cannot be sent as promised
        Gated,  ///< a closed gate leads: what follows waits until it opens
    };

    /// `spare` is storage a written piece leaves for the next copy, shared by a loop's queues;
    /// `account` is charged what the queue holds. Both must outlive the queue.
    OutputQueue(std::string& spare, MemoryAccount& account) : mSpare(spare), mAccount(account) {}
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;
    ~OutputQueue() { drop(); }

    /// Queues a copy; it joins the piece before it while both are small and that one has no
    /// completion, so pipelined responses leave as one piece.
    void copy(const char* data, size_t length, Completion done);
    void push(std::string&& bytes, Completion done);
    /// Without a copy; the bytes must not change until written.
    void push(std::shared_ptr<const std::string> bytes, Completion done);
    /// The first `size` bytes of an open file, sent from the file.
    void pushFile(std::shared_ptr<const FileHandle> file, uint64_t size, Completion done);
    /// What is queued after this waits until `gate` opens; nothing when it is open, or when the
    /// gate queued last is the same one and still ahead.
    void pushGate(const std::shared_ptr<OutputGate>& gate);
    /// After Gated: `waiter` is told when the gate that leads opens.
    void waitAtGate(OutputGate::Waiter& waiter) { waiter.waitAt(**mChunks[mHead].gate()); }

    /// Offers the sink what leads, again and again until it is all written, the sink takes no
    /// more, or the sink has taken `sentLimit` bytes in all: each time the pieces of bytes up to
    /// the next file (gathered, at most kMaxGatheredBuffers), or the next range of a file.
    /// `endsAfter`: the connection ends once the queue is empty, so its last bytes may wait for
    /// the end that follows them. All means the sink may take more.
    Wrote write(Sink& sink, bool endsAfter, uint64_t sentLimit);
    /// Hands over the completions of what was written since the last call, in queue order.
    std::vector<Completion> takeCompleted();
    /// Forgets what is unsent; completions of what was not written never run.
    void drop();

    /// The sink took less than it was offered: nothing is offered until it says it has room.
    bool sinkFull() const { return mSinkFull; }
    void sinkHasRoom() { mSinkFull = false; }
    /// The sink still holds what it took: nothing is offered until it says it has room.
    void sinkHolds() { mSinkFull = true; }

    bool empty() const { return mHead == mChunks.size(); }
    /// The bytes left to send, plus kChunkCost for each piece.
    size_t cost() const { return mCost; }
    /// Every byte the sink has taken.
    uint64_t sent() const { return mSent; }
    /// The memory charged to the account for what is queued.
    size_t held() const { return mHeld; }
    /// The pieces' records it keeps room for.
    size_t slots() const { return mChunks.capacity(); }

private:
    /// A range of an open file, sent from the file.
    struct FileRange {
        std::shared_ptr<const FileHandle> file;
        uint64_t offset = 0;
        uint64_t end = 0;
    };
    /// One queued piece: bytes of its own (`owned`, when `source` is empty), shared bytes, a range
    /// of an open file, or a gate. Small, since a burst of pipelined answers or echoes queues
    /// many and moves them as the queue grows.
    using Source = std::variant<std::monostate, std::shared_ptr<const std::string>, FileRange,
                                std::shared_ptr<OutputGate>>;
    struct Chunk {
        std::string owned;
        Source source;
        Completion done;
        size_t charged = 0; ///< charged to the account

        const std::shared_ptr<const std::string>* shared() const {
            return std::get_if<std::shared_ptr<const std::string>>(&source);
        }
        FileRange* file() { return std::get_if<FileRange>(&source); }
        const FileRange* file() const { return std::get_if<FileRange>(&source); }
        const std::shared_ptr<OutputGate>* gate() const {
            return std::get_if<std::shared_ptr<OutputGate>>(&source);
        }
        /// Bytes that may join others in one send.
        bool isBytes() const { return file() == nullptr && gate() == nullptr; }
        const std::string& bytes() const {
            const auto* bytes = shared();
            return bytes != nullptr ? **bytes : owned;
        }
        /// What is left to send of it, past the first `sentOfBytes` of its bytes.
        uint64_t left(size_t sentOfBytes) const {
            if (const FileRange* range = file()) {
                return range->end - range->offset;
            }
            return gate() != nullptr ? 0 : bytes().size() - sentOfBytes;
        }
    };

    /// A new piece at the end, built in place; queued() then counts and charges it.
    Chunk& append() { return mChunks.emplace_back(); }
    void queued(Chunk& chunk);
    Wrote writeOnce(Sink& sink, bool endsAfter);
    Wrote sendFile(Sink& sink);
    Wrote sendBytes(Sink& sink, bool endsAfter);
    /// Moves past what the sink took: finished pieces give up their storage and completion.
    void consume(size_t taken);
    void release(Chunk& chunk);
    /// Charges what `chunk` holds beyond what it was charged.
    void charge(Chunk& chunk);

    std::string& mSpare;
    MemoryAccount& mAccount;
    size_t mHeld = 0;
    std::vector<Chunk> mChunks;
    size_t mHead = 0;       ///< first unwritten chunk
    size_t mHeadOffset = 0; ///< bytes of that chunk already written, for bytes chunks
    size_t mCost = 0;
    uint64_t mSent = 0;
    std::vector<Completion> mCompleted;
    /// Where the gate entry queued last stands; the writer may have passed it.
    uint32_t mLastGateIndex = 0;
    bool mSinkFull = false;
};

} // namespace net
