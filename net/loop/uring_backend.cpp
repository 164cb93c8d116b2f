#include "net/loop/uring_backend.h"

#include "net/limits.h"
#include "net/loop/common_exception.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <thread>
#include <utility>

namespace net {

namespace {

// A completion's user data: a stream's slot (from 1) above the kind of its operation, or one of
// the tags below, which no stream's can be.
constexpr uint64_t kKindBits = 3;
constexpr uint64_t kKindMask = (1U << kKindBits) - 1;
constexpr uint64_t kReceive = 0;
constexpr uint64_t kSend = 1;
constexpr uint64_t kWritable = 2;
constexpr uint64_t kReadable = 3;
constexpr uint64_t kQuietTag = 1; ///< cancels: nothing to do
constexpr uint64_t kEpollTag = 2; ///< the epoll set has events
// The wake-up descriptor's events carry no watcher.
constexpr uint64_t kWakeTag = 0;
constexpr int kGroup = 0;
/// No buffer.
constexpr int kNone = -1;

// One thread submits, and completions come only when it waits for them: between two waits
// nothing the ring does reaches a socket's bytes, so a read of the socket itself in a turn comes
// after all that the ring received. Enabled by the thread that first waits, the loop's.
constexpr unsigned kSetupFlags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                                 IORING_SETUP_R_DISABLED | IORING_SETUP_CQSIZE;

int setUp(io_uring& ring, unsigned entries, unsigned completions) {
    io_uring_params params{};
    params.flags = kSetupFlags;
    params.cq_entries = completions;
    const int error = io_uring_queue_init_params(entries, &ring, &params);
    if (error == 0 && (params.features & IORING_FEAT_EXT_ARG) == 0) {
        // Without it a wait with a time limit costs a timeout operation of its own.
        io_uring_queue_exit(&ring);
        return -ENOTSUP;
    }
    return error;
}

/// A ring of `count` provided buffers of `size` bytes in `memory`, registered with `ring`.
io_uring_buf_ring* provide(io_uring& ring, char* memory, unsigned count, size_t size, int& error) {
    const size_t bytes = count * sizeof(io_uring_buf);
    void* mapped =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (mapped == MAP_FAILED) {
        error = errno;
        return nullptr;
    }
    auto* buffers = static_cast<io_uring_buf_ring*>(mapped);
    io_uring_buf_ring_init(buffers);
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<uint64_t>(mapped);
    registration.ring_entries = count;
    registration.bgid = kGroup;
    if (const int refused = io_uring_register_buf_ring(&ring, &registration, 0); refused < 0) {
        ::munmap(mapped, bytes);
        error = -refused;
        return nullptr;
    }
    for (unsigned i = 0; i < count; ++i) {
        io_uring_buf_ring_add(buffers, memory + i * size, static_cast<unsigned>(size),
                              static_cast<unsigned short>(i), io_uring_buf_ring_mask(count),
                              static_cast<int>(i));
    }
    io_uring_buf_ring_advance(buffers, static_cast<int>(count));
    return buffers;
}

/// Lets the calling thread submit to `ring`, made disabled (liburing 2.3 declares
/// io_uring_enable_rings but does not export it).
int enableRing(io_uring& ring) {
    return static_cast<int>(
        ::syscall(__NR_io_uring_register, ring.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0));
}

void armReceive(io_uring_sqe* entry, int fd, uint64_t tag) {
    io_uring_prep_recv_multishot(entry, fd, nullptr, 0, 0);
    entry->flags |= IOSQE_BUFFER_SELECT;
    entry->buf_group = kGroup;
    io_uring_sqe_set_data64(entry, tag);
}

} // namespace

/// One stream socket as the ring sees it.
struct UringBackend::Stream {
    int fd;
    Watcher* watcher;
    size_t index;  ///< in mStreams
    uint64_t slot; ///< in mSlots, which completions name

    /// Received, not yet taken: the ring's buffers it holds, in order (linked through mNext),
    /// from inputHead bytes into the first.
    int first = kNone;
    int last = kNone;
    size_t inputHead = 0;
    size_t held = 0; ///< bytes in them past inputHead
    /// 0 while input may come; -1 after the end of stream; else the errno of a failure.
    int inputEnd = 0;
    bool receiving = false;        ///< a multishot receive, or a poll for input, is armed
    bool receivePolls = false;     ///< the poll: the ring's buffers were short
    bool receiveCancelled = false; ///< and a cancel of it submitted
    /// Input came that the ring did not receive: nothing is armed until the socket is found
    /// empty, as an edge-triggered reader owes a read to the end before its next event.
    bool waitsForEmpty = false;

    /// In flight from sendingHead on; the kernel reads it until its completion.
    std::string sending;
    size_t sendingHead = 0;
    bool sendingMore = false;
    bool sendInFlight = false;
    bool sendCancelled = false;
    /// Taken by send() since, for the next operation.
    std::string staged;
    bool stagedMore = false;
    int sendError = 0;

    /// A sendfile found the socket full: a poll asks for its room.
    bool wantsRoom = false;
    bool polling = false;
    bool pollCancelled = false;

    bool closed = false;
    bool touched = false;
    /// Events that found no place in their wait's batch, for the next.
    uint32_t lateEvents = 0;
    uint64_t readyWait = 0;
    size_t readySlot = 0;

    bool inFlight() const { return receiving || sendInFlight || polling; }
    uint64_t tag(uint64_t kind) const { return ((slot + 1) << kKindBits) | kind; }
};

namespace {

/// Whether this thread's ring does what the back end needs; empty when it does, why not otherwise.
std::string tryRing() {
    io_uring ring{};
    if (const int error = setUp(ring, 8, 16); error < 0) {
        return std::string("io_uring_setup: ") + std::strerror(-error);
    }
    enableRing(ring);
    std::string why;
    io_uring_probe* ops = io_uring_get_probe_ring(&ring);
    for (const int op : {IORING_OP_RECV, IORING_OP_SEND, IORING_OP_POLL_ADD, IORING_OP_POLL_REMOVE,
                         IORING_OP_ASYNC_CANCEL}) {
        if (ops == nullptr || io_uring_opcode_supported(ops, op) == 0) {
            why = "io_uring: operation " + std::to_string(op) + " unsupported";
        }
    }
    io_uring_free_probe(ops);
    std::array<char, 16> memory{};
    int error = 0;
    io_uring_buf_ring* buffers =
        why.empty() ? provide(ring, memory.data(), 2, memory.size() / 2, error) : nullptr;
    if (why.empty() && buffers == nullptr) {
        why = std::string("io_uring buffer ring: ") + std::strerror(error);
    }
    // A multishot receive into a provided buffer, with what it brings.
    int pair[2] = {-1, -1};
    if (why.empty() &&
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0) {
        armReceive(io_uring_get_sqe(&ring), pair[0], 7);
        io_uring_submit(&ring);
        [[maybe_unused]] const ssize_t wrote = ::write(pair[1], "x", 1);
        io_uring_cqe* cqe = nullptr;
        __kernel_timespec limit{1, 0};
        if (io_uring_wait_cqe_timeout(&ring, &cqe, &limit) != 0 || cqe->res != 1 ||
            (cqe->flags & IORING_CQE_F_BUFFER) == 0 || (cqe->flags & IORING_CQE_F_MORE) == 0) {
            why = "io_uring: multishot receive refused";
        }
        // Nothing left in flight: a ring torn down with work under way would finish it later
        // as task work on this thread, breaking into whatever call it then blocks in (EINTR).
        io_uring_sqe* cancel = io_uring_get_sqe(&ring);
        io_uring_prep_cancel64(cancel, 7, 0);
        io_uring_sqe_set_data64(cancel, 8);
        io_uring_submit(&ring);
        for (bool ended = false; !ended;) {
            if (io_uring_wait_cqe_timeout(&ring, &cqe, &limit) != 0) {
                break;
            }
            ended = io_uring_cqe_get_data64(cqe) == 7 && (cqe->flags & IORING_CQE_F_MORE) == 0;
            io_uring_cqe_seen(&ring, cqe);
        }
    } else if (why.empty()) {
        why = std::string("socketpair: ") + std::strerror(errno);
    }
    io_uring_queue_exit(&ring);
    ::close(pair[0]);
    ::close(pair[1]);
    if (buffers != nullptr) {
        ::munmap(buffers, 2 * sizeof(io_uring_buf));
    }
    return why;
}

} // namespace

std::string UringBackend::probe() {
    // On a thread of its own: the end of a ring breaks into whatever blocking call the thread
    // that made it is in then (EINTR, from the kernel's clean-up of that thread's ring list); a
    // thread that has ended has none.
    std::string why;
    std::thread([&why] { why = tryRing(); }).join();
    return why;
}

UringBackend::UringBackend()
    : mNext(kUringReceiveBuffers, kNone), mLength(kUringReceiveBuffers, 0),
      mMemory(
          static_cast<char*>(::mmap(nullptr, kUringReceiveBuffers * kRecvBufferSize,
                                    PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0))),
      mEpoll(::epoll_create1(EPOLL_CLOEXEC)), mWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    int error = mMemory == MAP_FAILED ? errno : -setUp(mRing, kUringSubmissions, kUringCompletions);
    const bool ring = error == 0;
    if (ring) {
        mBuffers = provide(mRing, mMemory, kUringReceiveBuffers, kRecvBufferSize, error);
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = kWakeTag;
    if (error == 0 &&
        (mEpoll < 0 || mWake < 0 || ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, mWake, &event) != 0)) {
        error = errno;
    }
    if (error != 0) {
        if (mBuffers != nullptr) {
            ::munmap(mBuffers, kUringReceiveBuffers * sizeof(io_uring_buf));
        }
        if (ring) {
            io_uring_queue_exit(&mRing);
        }
        if (mMemory != MAP_FAILED) {
            ::munmap(mMemory, kUringReceiveBuffers * kRecvBufferSize);
        }
        ::close(mWake);
        ::close(mEpoll);
        throw CommonException(std::string("event loop: io_uring: ") + std::strerror(error));
    }
}

UringBackend::~UringBackend() {
    // The kernel reads the staged output until each operation ends: on the loop's thread, cancel
    // them all and wait for their ends. Elsewhere (only the loop's thread may submit) the ring's
    // end cancels them.
    mEnding = true;
    if (mSubmitter != std::this_thread::get_id()) {
        mTouched.clear();
        mEpollPolled = false;
        io_uring_queue_exit(&mRing);
        mStreams.clear();
    }
    for (const auto& stream : mStreams) {
        stream->closed = true;
        stream->watcher = nullptr;
        touch(*stream);
    }
    if (mEpollPolled) {
        io_uring_sqe* remove = entry();
        io_uring_prep_poll_remove(remove, kEpollTag);
        io_uring_sqe_set_data64(remove, kQuietTag);
    }
    std::array<Ready, kEventsPerWait> ignored;
    for (int tries = 0; tries < 100 && (mEpollPolled || !mStreams.empty()); ++tries) {
        prepare();
        __kernel_timespec limit{0, 10'000'000};
        io_uring_cqe* cqe = nullptr;
        io_uring_submit_and_wait_timeout(&mRing, &cqe, 1, &limit, nullptr);
        complete(ignored, 0);
        mEpollMore = false;
    }
    if (mSubmitter == std::this_thread::get_id()) {
        io_uring_queue_exit(&mRing);
    }
    ::munmap(mBuffers, kUringReceiveBuffers * sizeof(io_uring_buf));
    ::munmap(mMemory, kUringReceiveBuffers * kRecvBufferSize);
    ::close(mWake);
    ::close(mEpoll);
}

// ---- Other descriptors: an epoll set the ring polls ---------------------------------------

bool UringBackend::watch(int fd, Watcher& watcher, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &watcher;
    return ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

void UringBackend::unwatch(int fd) { ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, fd, nullptr); }

void UringBackend::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t wrote = ::write(mWake, &one, sizeof one);
}

size_t UringBackend::takeEpoll(std::span<Ready> ready, size_t filled) {
    std::array<epoll_event, kEventsPerWait> events;
    const size_t room = std::min(ready.size() - filled, events.size());
    const int count =
        room == 0 ? 0 : ::epoll_wait(mEpoll, events.data(), static_cast<int>(room), 0);
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeTag) {
            uint64_t value = 0;
            [[maybe_unused]] const ssize_t got = ::read(mWake, &value, sizeof value);
        }
        ready[filled++] = {static_cast<Watcher*>(events[i].data.ptr), events[i].events};
    }
    // Its poll fires on new events only.
    mEpollMore = count >= 0 && static_cast<size_t>(count) == room;
    return filled;
}

// ---- The wait -----------------------------------------------------------------------------

void UringBackend::enable() {
    if (mSubmitter == std::thread::id()) {
        mSubmitter = std::this_thread::get_id();
        enableRing(mRing);
    }
}

void UringBackend::submit() {
    enable();
    prepare();
    io_uring_submit(&mRing);
}

size_t UringBackend::wait(int milliseconds, std::span<Ready> ready) {
    ++mWaits;
    enable();
    prepare();
    size_t filled = signalLate(ready);
    if (mEpollMore) {
        filled = takeEpoll(ready, filled);
    }
    if (milliseconds != 0 && filled == 0 && io_uring_cq_ready(&mRing) == 0) {
        io_uring_cqe* cqe = nullptr;
        if (milliseconds < 0) {
            io_uring_submit_and_wait_timeout(&mRing, &cqe, 1, nullptr, nullptr);
        } else {
            __kernel_timespec limit{milliseconds / 1000, (milliseconds % 1000) * 1'000'000LL};
            io_uring_submit_and_wait_timeout(&mRing, &cqe, 1, &limit, nullptr);
        }
    } else {
        io_uring_submit_and_get_events(&mRing);
    }
    filled = complete(ready, filled);
    if (mReturned != 0) {
        io_uring_buf_ring_advance(mBuffers, mReturned);
        mReturned = 0;
    }
    return filled;
}

io_uring_sqe* UringBackend::entry() {
    io_uring_sqe* entry = io_uring_get_sqe(&mRing);
    while (entry == nullptr) {
        // Full: what is prepared goes now; it names only open descriptors.
        io_uring_submit(&mRing);
        entry = io_uring_get_sqe(&mRing);
    }
    return entry;
}

void UringBackend::touch(Stream& stream) {
    if (!stream.touched) {
        stream.touched = true;
        mTouched.push_back(&stream);
    }
}

void UringBackend::prepare() {
    if (mReturned != 0) {
        io_uring_buf_ring_advance(mBuffers, mReturned);
        mReturned = 0;
    }
    if (!mEpollPolled && !mEnding) {
        io_uring_sqe* poll = entry();
        io_uring_prep_poll_multishot(poll, mEpoll, POLLIN);
        io_uring_sqe_set_data64(poll, kEpollTag);
        mEpollPolled = true;
    }
    mPreparing.swap(mTouched);
    for (Stream* stream : mPreparing) {
        stream->touched = false;
        prepare(*stream);
        release(*stream);
    }
    mPreparing.clear();
}

void UringBackend::prepare(Stream& stream) {
    if (stream.closed) {
        if (stream.receiving && !stream.receiveCancelled) {
            io_uring_sqe* cancel = entry();
            if (stream.receivePolls) {
                io_uring_prep_poll_remove(cancel, stream.tag(kReadable));
            } else {
                io_uring_prep_cancel64(cancel, stream.tag(kReceive), 0);
            }
            io_uring_sqe_set_data64(cancel, kQuietTag);
            stream.receiveCancelled = true;
        }
        if (stream.sendInFlight && !stream.sendCancelled) {
            io_uring_sqe* cancel = entry();
            io_uring_prep_cancel64(cancel, stream.tag(kSend), 0);
            io_uring_sqe_set_data64(cancel, kQuietTag);
            stream.sendCancelled = true;
        }
        if (stream.polling && !stream.pollCancelled) {
            io_uring_sqe* cancel = entry();
            io_uring_prep_poll_remove(cancel, stream.tag(kWritable));
            io_uring_sqe_set_data64(cancel, kQuietTag);
            stream.pollCancelled = true;
        }
        return;
    }
    if (!stream.receiving && stream.inputEnd == 0 && !stream.waitsForEmpty &&
        ahead(stream) < kReceivedAhead) {
        // With the ring's buffers short (held by connections that read nothing), a poll says
        // when input comes and the connection reads the socket itself.
        stream.receivePolls = mHeld + kUringBuffersKept >= kUringReceiveBuffers;
        if (stream.receivePolls) {
            io_uring_sqe* poll = entry();
            io_uring_prep_poll_add(poll, stream.fd, POLLIN);
            io_uring_sqe_set_data64(poll, stream.tag(kReadable));
        } else {
            armReceive(entry(), stream.fd, stream.tag(kReceive));
        }
        stream.receiving = true;
    } else if (stream.receiving && !stream.receivePolls && !stream.receiveCancelled &&
               ahead(stream) >= kReceivedAhead) {
        // The kernel's socket buffer holds the rest, and the client's window shrinks.
        io_uring_sqe* cancel = entry();
        io_uring_prep_cancel64(cancel, stream.tag(kReceive), 0);
        io_uring_sqe_set_data64(cancel, kQuietTag);
        stream.receiveCancelled = true;
    }
    if (!stream.sendInFlight && stream.sendError == 0) {
        if (stream.sendingHead == stream.sending.size() && !stream.staged.empty()) {
            stream.sending.clear();
            stream.sendingHead = 0;
            stream.sending.swap(stream.staged);
            stream.sendingMore = stream.stagedMore;
        }
        if (stream.sendingHead < stream.sending.size()) {
            io_uring_sqe* send = entry();
            io_uring_prep_send(send, stream.fd, stream.sending.data() + stream.sendingHead,
                               stream.sending.size() - stream.sendingHead,
                               MSG_NOSIGNAL | (stream.sendingMore ? MSG_MORE : 0));
            io_uring_sqe_set_data64(send, stream.tag(kSend));
            stream.sendInFlight = true;
        }
    }
    if (stream.wantsRoom && !stream.polling) {
        io_uring_sqe* poll = entry();
        io_uring_prep_poll_add(poll, stream.fd, POLLOUT);
        io_uring_sqe_set_data64(poll, stream.tag(kWritable));
        stream.polling = true;
        stream.pollCancelled = false;
        stream.wantsRoom = false;
    }
}

size_t UringBackend::complete(std::span<Ready> ready, size_t filled) {
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&mRing, head, cqe) {
        // Every completion is taken, so what a socket received is in its input before the turn
        // reads the socket itself; events without a place wait for the next wait.
        ++seen;
        const uint64_t tag = io_uring_cqe_get_data64(cqe);
        if (tag == kQuietTag) {
            continue;
        }
        if (tag == kEpollTag) {
            if ((cqe->flags & IORING_CQE_F_MORE) == 0) {
                mEpollPolled = false;
            }
            filled = takeEpoll(ready, filled);
            continue;
        }
        Stream& stream = *mSlots[(tag >> kKindBits) - 1];
        uint32_t events = 0;
        switch (tag & kKindMask) {
        case kReceive:
            events = received(stream, *cqe);
            break;
        case kSend:
            events = sent(stream, cqe->res);
            break;
        case kReadable:
            stream.receiving = false;
            stream.receiveCancelled = false;
            stream.waitsForEmpty = cqe->res > 0;
            events = cqe->res > 0 && !stream.closed ? static_cast<uint32_t>(EPOLLIN) : 0U;
            break;
        default:
            stream.polling = false;
            events = EPOLLOUT;
            break;
        }
        signal(stream, events, ready, filled);
        release(stream);
    }
    io_uring_cq_advance(&mRing, seen);
    return filled;
}

uint32_t UringBackend::received(Stream& stream, const io_uring_cqe& cqe) {
    if ((cqe.flags & IORING_CQE_F_BUFFER) != 0) {
        const auto id = static_cast<unsigned short>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
        if (cqe.res > 0 && !stream.closed) {
            // Held until receive() takes it: no copy of its own, and nothing of the heap.
            mLength[id] = static_cast<uint16_t>(cqe.res);
            mNext[id] = kNone;
            if (stream.last == kNone) {
                stream.first = id;
            } else {
                mNext[static_cast<size_t>(stream.last)] = id;
            }
            stream.last = id;
            stream.held += static_cast<size_t>(cqe.res);
            ++mHeld;
        } else {
            giveBack(id);
        }
    }
    if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
        // Armed again in the next wait, unless its end came or it holds enough.
        stream.receiving = false;
        stream.receiveCancelled = false;
        touch(stream);
    }
    if (stream.closed) {
        return 0;
    }
    if (cqe.res > 0) {
        return EPOLLIN;
    }
    if (cqe.res == 0) {
        stream.inputEnd = -1;
        return EPOLLIN | EPOLLRDHUP;
    }
    if (cqe.res == -ENOBUFS) {
        // Input came with no buffer left for it: it waits in the socket.
        stream.waitsForEmpty = true;
        return EPOLLIN;
    }
    if (cqe.res == -ECANCELED) {
        return 0;
    }
    stream.inputEnd = -cqe.res;
    return EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP;
}

uint32_t UringBackend::sent(Stream& stream, int result) {
    stream.sendInFlight = false;
    stream.sendCancelled = false;
    if (stream.closed) {
        return 0;
    }
    if (result < 0) {
        // As a socket that failed: every later send fails the same way.
        stream.sendError = -result;
        stream.staged.clear();
        return EPOLLOUT | EPOLLERR;
    }
    stream.sendingHead += static_cast<size_t>(result);
    if (stream.sendingHead == stream.sending.size()) {
        // Its storage serves the next send of any stream: an idle one holds none.
        stream.sending.clear();
        stream.sendingHead = 0;
        if (stream.sending.capacity() > mSpare.capacity() &&
            stream.sending.capacity() <= kSpareCapacity) {
            mSpare.swap(stream.sending);
        }
        std::string().swap(stream.sending);
    }
    // The rest of a short send, or what was staged meanwhile.
    if (stream.sendingHead < stream.sending.size() || !stream.staged.empty()) {
        touch(stream);
    }
    return EPOLLOUT;
}

void UringBackend::signal(Stream& stream, uint32_t events, std::span<Ready> ready, size_t& filled) {
    if (stream.watcher == nullptr || events == 0) {
        return;
    }
    if (stream.readyWait == mWaits && stream.readySlot < filled &&
        ready[stream.readySlot].watcher == stream.watcher) {
        ready[stream.readySlot].events |= events;
        return;
    }
    if (filled == ready.size()) {
        if (stream.lateEvents == 0) {
            mLate.push_back(&stream);
        }
        stream.lateEvents |= events;
        return;
    }
    stream.readyWait = mWaits;
    stream.readySlot = filled;
    ready[filled++] = {stream.watcher, events};
}

size_t UringBackend::signalLate(std::span<Ready> ready) {
    size_t filled = 0;
    size_t taken = 0;
    for (; taken < mLate.size() && filled < ready.size(); ++taken) {
        Stream& stream = *mLate[taken];
        const uint32_t events = std::exchange(stream.lateEvents, 0);
        signal(stream, events, ready, filled);
        release(stream);
    }
    mLate.erase(mLate.begin(), mLate.begin() + static_cast<std::ptrdiff_t>(taken));
    return filled;
}

void UringBackend::release(Stream& stream) {
    if (!stream.closed || stream.inFlight() || stream.touched || stream.lateEvents != 0) {
        return;
    }
    mSlots[stream.slot] = nullptr;
    mFreeSlots.push_back(stream.slot);
    const size_t index = stream.index;
    if (index + 1 != mStreams.size()) {
        mStreams[index] = std::move(mStreams.back());
        mStreams[index]->index = index;
    }
    mStreams.pop_back();
}

// ---- Streams ------------------------------------------------------------------------------

UringBackend::Stream* UringBackend::stream(int fd) const {
    return fd >= 0 && static_cast<size_t>(fd) < mByFd.size() ? mByFd[static_cast<size_t>(fd)]
                                                             : nullptr;
}

void UringBackend::wantsRoom(Stream* stream, int fd) {
    if (stream != nullptr) {
        stream->wantsRoom = true;
        touch(*stream);
        return;
    }
    if (mFullBeforeOpen.size() <= static_cast<size_t>(fd)) {
        mFullBeforeOpen.resize(static_cast<size_t>(fd) + 1, false);
    }
    mFullBeforeOpen[static_cast<size_t>(fd)] = true;
}

size_t UringBackend::ahead(const Stream& stream) const { return stream.held; }

void UringBackend::giveBack(int id) {
    io_uring_buf_ring_add(mBuffers, mMemory + static_cast<size_t>(id) * kRecvBufferSize,
                          kRecvBufferSize, static_cast<unsigned short>(id),
                          io_uring_buf_ring_mask(kUringReceiveBuffers), mReturned++);
}

void UringBackend::dropInput(Stream& stream) {
    for (int id = stream.first; id != kNone;) {
        const int next = mNext[static_cast<size_t>(id)];
        giveBack(id);
        --mHeld;
        id = next;
    }
    stream.first = kNone;
    stream.last = kNone;
    stream.inputHead = 0;
    stream.held = 0;
}

bool UringBackend::openStream(int fd, Watcher& watcher) {
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    auto stream = std::make_unique<Stream>();
    stream->fd = fd;
    stream->watcher = &watcher;
    stream->index = mStreams.size();
    if (mFreeSlots.empty()) {
        stream->slot = mSlots.size();
        mSlots.push_back(stream.get());
    } else {
        stream->slot = mFreeSlots.back();
        mFreeSlots.pop_back();
        mSlots[stream->slot] = stream.get();
    }
    if (mByFd.size() <= static_cast<size_t>(fd)) {
        mByFd.resize(static_cast<size_t>(fd) + 1, nullptr);
    }
    mByFd[static_cast<size_t>(fd)] = stream.get();
    if (static_cast<size_t>(fd) < mFullBeforeOpen.size()) {
        stream->wantsRoom = mFullBeforeOpen[static_cast<size_t>(fd)];
        mFullBeforeOpen[static_cast<size_t>(fd)] = false;
    }
    touch(*stream);
    mStreams.push_back(std::move(stream));
    return true;
}

ssize_t UringBackend::receive(int fd, char* into, size_t size) {
    Stream* stream = this->stream(fd);
    if (stream == nullptr) {
        return ::recv(fd, into, size, 0);
    }
    if (ahead(*stream) == 0 && stream->inputEnd != 0) {
        if (stream->inputEnd < 0) {
            return 0;
        }
        errno = stream->inputEnd;
        return -1;
    }
    size_t taken = 0;
    while (taken < size && stream->first != kNone) {
        const auto id = static_cast<size_t>(stream->first);
        const size_t part = std::min<size_t>(size - taken, mLength[id] - stream->inputHead);
        std::memcpy(into + taken, mMemory + id * kRecvBufferSize + stream->inputHead, part);
        taken += part;
        stream->inputHead += part;
        if (stream->inputHead == mLength[id]) {
            stream->first = mNext[id];
            stream->inputHead = 0;
            giveBack(static_cast<int>(id));
            --mHeld;
        }
    }
    if (stream->first == kNone) {
        stream->last = kNone;
    }
    stream->held -= taken;
    // With nothing armed, a short read would be taken for an empty socket with no event to
    // come: what the ring has not received is still in the socket, in order behind it.
    if (taken < size && stream->first == kNone && stream->inputEnd == 0 && !stream->receiving) {
        const ssize_t got = ::recv(fd, into + taken, size - taken, 0);
        const int error = errno;
        if (got == 0) {
            stream->inputEnd = -1;
        }
        if (got < static_cast<ssize_t>(size - taken)) {
            // Found empty: its next input brings the next event.
            stream->waitsForEmpty = false;
            touch(*stream);
        }
        if (got > 0 || taken > 0) {
            return static_cast<ssize_t>(taken) + std::max<ssize_t>(got, 0);
        }
        errno = error;
        return got;
    }
    if (!stream->receiving && stream->inputEnd == 0) {
        touch(*stream);
    }
    if (taken == 0) {
        // Armed, nothing received: the armed operation brings the next event.
        errno = EAGAIN;
        return -1;
    }
    return static_cast<ssize_t>(taken);
}

ssize_t UringBackend::send(int fd, const iovec* pieces, size_t count, bool more) {
    Stream* stream = this->stream(fd);
    if (stream != nullptr && stream->sendError != 0) {
        errno = stream->sendError;
        return -1;
    }
    if (stream == nullptr || (more && unsent(fd) == 0)) {
        // The last bytes before an end or a file, with nothing staged ahead, go at once: the
        // shutdown or the sendfile that follows them then comes in the same turn, not a turn
        // later.
        msghdr message{};
        message.msg_iov = const_cast<iovec*>(pieces);
        message.msg_iovlen = count;
        const ssize_t taken = ::sendmsg(fd, &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        const int error = errno;
        size_t offered = 0;
        for (size_t i = 0; i < count; ++i) {
            offered += pieces[i].iov_len;
        }
        // A full socket: a poll announces its room, as its writable edge does on epoll.
        if (taken < 0 ? error == EAGAIN : static_cast<size_t>(taken) < offered) {
            wantsRoom(stream, fd);
        }
        errno = error;
        return taken;
    }
    const size_t room = kStagedSend - std::min(unsent(fd), kStagedSend);
    if (room == 0) {
        // Its completion announces room, as a socket's writable edge does.
        errno = EAGAIN;
        return -1;
    }
    if (stream->staged.empty() && stream->staged.capacity() < mSpare.capacity()) {
        stream->staged.swap(mSpare);
    }
    size_t taken = 0;
    size_t offered = 0;
    for (size_t i = 0; i < count; ++i) {
        offered += pieces[i].iov_len;
        const size_t part = std::min(pieces[i].iov_len, room - taken);
        stream->staged.append(static_cast<const char*>(pieces[i].iov_base), part);
        taken += part;
    }
    stream->stagedMore = more && taken == offered;
    touch(*stream);
    return static_cast<ssize_t>(taken);
}

ssize_t UringBackend::sendFile(int fd, int file, uint64_t offset, size_t length) {
    Stream* stream = this->stream(fd);
    if (stream != nullptr && stream->sendError != 0) {
        errno = stream->sendError;
        return -1;
    }
    if (stream != nullptr && unsent(fd) != 0) {
        // What was staged leaves first; its completion announces room.
        errno = EAGAIN;
        return -1;
    }
    auto from = static_cast<off_t>(offset);
    const ssize_t taken = ::sendfile(fd, file, &from, length);
    if (taken < 0 && errno == EAGAIN) {
        wantsRoom(stream, fd);
        errno = EAGAIN;
    }
    return taken;
}

size_t UringBackend::unsent(int fd) const {
    const Stream* stream = this->stream(fd);
    return stream == nullptr ? 0
                             : stream->staged.size() + stream->sending.size() - stream->sendingHead;
}

void UringBackend::closeStream(int fd) {
    if (fd >= 0 && static_cast<size_t>(fd) < mFullBeforeOpen.size()) {
        mFullBeforeOpen[static_cast<size_t>(fd)] = false;
    }
    if (Stream* stream = this->stream(fd)) {
        mByFd[static_cast<size_t>(fd)] = nullptr;
        stream->closed = true;
        stream->watcher = nullptr;
        dropInput(*stream);
        std::string().swap(stream->staged);
        // The socket itself closes once the ring lets go of it: its operations are cancelled in
        // the next wait.
        touch(*stream);
    }
    ::close(fd);
}

} // namespace net
