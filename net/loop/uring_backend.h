#pragma once

#include "net/loop/loop_backend.h"

#include <liburing.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace net {

/// The completion back end, on io_uring. Each stream has one multishot receive, armed once, that
/// takes kRecvBufferSize buffers from the loop's ring of provided buffers; the stream holds them
/// until receive() takes their bytes, and receiving stops while kReceivedAhead is waiting, so a
/// connection that reads nothing holds no more. While nothing is armed (receiving stopped, or ran
/// out of buffers) receive() reads the socket itself past what the ring received: completions come
/// only in the wait, so that is in order. With the buffers short, a stream's receive becomes a poll
/// for input, armed again only once the socket is found empty, as an edge-triggered reader's next
/// event. send() copies into the stream's staged output, at most kStagedSend, and every stream's
/// staged output of a turn is submitted in the next wait, with the turn's other operations: a turn
/// costs one system call. A file goes out with sendfile(2) once nothing staged is ahead of it.
/// Other descriptors (listeners, wake-ups, file watches) stay in an epoll set of their own, which
/// the ring polls.
///
/// Every operation is prepared in the wait, so no operation naming a descriptor waits in the
/// submission queue while the descriptor may close; a stream closed with operations in flight
/// lives on, out of reach of its descriptor's number, until they are cancelled.
class UringBackend final : public LoopBackend {
public:
    /// Throws CommonException when the kernel refuses the ring or what it needs of it.
    UringBackend();
    ~UringBackend() override;
    UringBackend(const UringBackend&) = delete;
    UringBackend& operator=(const UringBackend&) = delete;

    /// Why this kernel cannot run the back end (a refused ring, a missing feature); empty when it
    /// can. Tries each operation the back end uses on a socket pair.
    static std::string probe();

    bool watch(int fd, Watcher& watcher, uint32_t events) override;
    void unwatch(int fd) override;
    size_t wait(int milliseconds, std::span<Ready> ready) override;
    void submit() override;
    void wake() override;

    bool openStream(int fd, Watcher& watcher) override;
    ssize_t receive(int fd, char* into, size_t size) override;
    ssize_t send(int fd, const iovec* pieces, size_t count, bool more) override;
    ssize_t sendFile(int fd, int file, uint64_t offset, size_t length) override;
    size_t unsent(int fd) const override;
    void closeStream(int fd) override;

private:
    struct Stream;

    /// The first wait's thread becomes the ring's one submitter.
    void enable();
    /// The stream open on `fd`, or nullptr.
    Stream* stream(int fd) const;
    /// `stream` has operations to prepare in the next wait.
    void touch(Stream& stream);
    /// The socket `fd` took less than it was offered: its room is announced as its writable edge
    /// is on epoll, for a socket opened as a stream later too.
    void wantsRoom(Stream* stream, int fd);
    /// Prepares what every touched stream needs, and the epoll set's poll.
    void prepare();
    void prepare(Stream& stream);
    io_uring_sqe* entry();
    /// Handles the completions that came, while `ready` has room; how many places it filled.
    size_t complete(std::span<Ready> ready, size_t filled);
    /// Takes what the epoll set holds, while `ready` has room.
    size_t takeEpoll(std::span<Ready> ready, size_t filled);
    /// What a completion brings the stream's watcher.
    uint32_t received(Stream& stream, const io_uring_cqe& cqe);
    uint32_t sent(Stream& stream, int result);
    /// Gives `stream`'s events a place in `ready`, joining those it has there already; in a full
    /// batch they wait for the next one.
    void signal(Stream& stream, uint32_t events, std::span<Ready> ready, size_t& filled);
    /// Hands on the events that found no place in the last batch; how many places it filled.
    size_t signalLate(std::span<Ready> ready);
    /// Frees `stream` once it is closed and nothing of it is in flight or to prepare.
    void release(Stream& stream);
    size_t ahead(const Stream& stream) const;
    /// Gives buffer `id` back to the kernel, in the next wait.
    void giveBack(int id);
    /// Gives back every buffer `stream` holds.
    void dropInput(Stream& stream);

    io_uring mRing{};
    /// For each buffer a stream holds: the one after it, and how many bytes it holds.
    std::vector<int> mNext;
    std::vector<uint16_t> mLength;
    io_uring_buf_ring* mBuffers = nullptr;
    /// The buffers' memory, mapped: unmapped only after the ring is gone, so a receive the
    /// kernel still finishes meanwhile never lands in the heap.
    char* mMemory;
    /// The thread that enabled the ring, the only one that may submit.
    std::thread::id mSubmitter;
    /// Buffers given back since the ring last saw them.
    int mReturned = 0;
    /// Buffers streams hold for their connections.
    unsigned mHeld = 0;
    int mEpoll = -1;
    int mWake = -1;
    bool mEpollPolled = false;
    /// A wait took a full batch from the epoll set: it may hold more, with no new edge.
    bool mEpollMore = false;
    /// Counts waits: a stream's place in `ready` is good for the wait that gave it.
    uint64_t mWaits = 0;

    std::vector<Stream*> mByFd;
    /// Sockets not opened as streams yet that found no room: their poll is armed once they are.
    std::vector<bool> mFullBeforeOpen;
    std::vector<std::unique_ptr<Stream>> mStreams;
    /// Each stream by the slot its completions name; a slot is free once nothing of its stream
    /// is in flight.
    std::vector<Stream*> mSlots;
    std::vector<uint64_t> mFreeSlots;
    std::vector<Stream*> mTouched;
    std::vector<Stream*> mPreparing;
    std::vector<Stream*> mLate;
    /// The ring goes: nothing is armed again.
    bool mEnding = false;
    /// Storage a drained stream left, for the next one's input or output.
    std::string mSpare;
};

} // namespace net
