// Our own loop on io_uring (liburing): each worker has a ring and its own SO_REUSEPORT listening
// socket with a multishot accept. A connection gets one multishot receive, armed once, that takes
// 1024-byte buffers from the worker's provided-buffer ring; the answers of every connection that
// got requests in a turn are sent together, and a turn is one io_uring_submit_and_wait.
// Needs kernel 6.1 (multishot receive 6.0, buffer rings 5.19, DEFER_TASKRUN 6.1). liburing 2.3
// has no io_uring_setup_buf_ring yet: the buffer ring is mapped and registered by hand.
#include "common.h"

#include <liburing.h>
#include <sys/eventfd.h>
#include <sys/mman.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

// Built with LOOPS_CEILING, it answers with our server's own bytes (ceiling.h), the answers'
// directory after the port: the ceiling that bench/bench.py sets beside the real server. It then
// does the least a connection needs: TCP_NODELAY comes from the listening socket, and once the
// Close answer is out the socket is shut and closed through the ring, with no call of its own.
#ifdef LOOPS_CEILING
#include "ceiling.h"
namespace proto = ceiling;
constexpr bool kCeiling = true;
#else
namespace proto = loops;
constexpr bool kCeiling = false;
#endif

namespace {

constexpr unsigned kBuffers = 2048; // per worker, of loops::kReadPass bytes each
constexpr int kGroup = 0;
constexpr uint64_t kAcceptTag = 1, kStopTag = 2, kQuietTag = 3; // user_data that is no connection
constexpr uint64_t kRecv = 0, kSend = 1; // low bits of a connection's user_data

struct Connection {
    Connection(int socket, size_t at) : fd(socket), slot(at) {}

    int fd;
    size_t slot; // in Worker::live
    proto::Input in;
    proto::Output out;
    iovec iov[loops::kMaxGather];
    msghdr msg{};
    bool receiving = false, sending = false, dirty = false, shut = false, ending = false;
};

struct Worker {
    io_uring ring{};
    io_uring_buf_ring* buffers = nullptr;
    std::unique_ptr<char[]> memory{new char[kBuffers * loops::kReadPass]};
    int returned = 0; // buffers given back this turn, published at its end
    int listener = -1;
    int stop = eventfd(0, EFD_CLOEXEC);
    uint64_t stopValue = 0;
    std::vector<Connection*> live, dirty, dead;
    std::thread thread;

    io_uring_sqe* sqe() {
        io_uring_sqe* s = io_uring_get_sqe(&ring);
        if (s == nullptr) {
            io_uring_submit(&ring);
            s = io_uring_get_sqe(&ring);
        }
        return s;
    }

    void setUp() {
        // DEFER_TASKRUN: completions are run only when this thread asks for them, in its wait.
        io_uring_params params{};
        params.flags =
            IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
        params.cq_entries = 8192;
        if (const int e = io_uring_queue_init_params(2048, &ring, &params); e < 0) {
            std::fprintf(stderr, "io_uring_queue_init_params: %s\n", std::strerror(-e));
            std::exit(1);
        }
        io_uring_register_ring_fd(&ring);
        const size_t bytes = kBuffers * sizeof(io_uring_buf);
        void* mapped =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
        buffers = static_cast<io_uring_buf_ring*>(mapped);
        io_uring_buf_ring_init(buffers);
        io_uring_buf_reg reg{};
        reg.ring_addr = reinterpret_cast<uint64_t>(mapped);
        reg.ring_entries = kBuffers;
        reg.bgid = kGroup;
        if (const int e = io_uring_register_buf_ring(&ring, &reg, 0); e < 0) {
            std::fprintf(stderr, "io_uring_register_buf_ring: %s\n", std::strerror(-e));
            std::exit(1);
        }
        for (unsigned i = 0; i < kBuffers; ++i) {
            io_uring_buf_ring_add(buffers, memory.get() + i * loops::kReadPass, loops::kReadPass,
                                  static_cast<unsigned short>(i), io_uring_buf_ring_mask(kBuffers),
                                  static_cast<int>(i));
        }
        io_uring_buf_ring_advance(buffers, kBuffers);
        armAccept();
        io_uring_sqe* s = sqe();
        io_uring_prep_read(s, stop, &stopValue, sizeof stopValue, 0);
        io_uring_sqe_set_data64(s, kStopTag);
    }

    void tearDown() {
        io_uring_queue_exit(&ring); // cancels what is still armed
        munmap(buffers, kBuffers * sizeof(io_uring_buf));
        for (Connection* c : live) {
            close(c->fd);
            delete c;
        }
        close(listener);
        close(stop);
    }

    void armAccept() {
        io_uring_sqe* s = sqe();
        io_uring_prep_multishot_accept(s, listener, nullptr, nullptr, SOCK_CLOEXEC);
        io_uring_sqe_set_data64(s, kAcceptTag);
    }

    void armRecv(Connection* c) {
        io_uring_sqe* s = sqe();
        io_uring_prep_recv_multishot(s, c->fd, nullptr, 0, 0);
        s->flags |= IOSQE_BUFFER_SELECT;
        s->buf_group = kGroup;
        io_uring_sqe_set_data64(s, reinterpret_cast<uint64_t>(c) | kRecv);
        c->receiving = true;
    }

    // Stops taking requests; the connection goes once no operation of it is left in the ring.
    void end(Connection* c) {
        if (!c->ending) {
            c->ending = true;
            if (c->receiving && kCeiling) {
                io_uring_sqe* s = sqe();
                io_uring_prep_shutdown(s, c->fd, SHUT_RDWR);
                io_uring_sqe_set_data64(s, kQuietTag);
            } else if (c->receiving) {
                shutdown(c->fd, SHUT_RDWR); // ends the armed receive
            }
        }
        if (!c->receiving && !c->sending) {
            if (kCeiling) {
                io_uring_sqe* s = sqe();
                io_uring_prep_close(s, c->fd);
                io_uring_sqe_set_data64(s, kQuietTag);
            } else {
                close(c->fd);
            }
            live.back()->slot = c->slot;
            live[c->slot] = live.back();
            live.pop_back();
            dead.push_back(c);
        }
    }

    // Takes one receive of `size` (at most a buffer) bytes in the ring's `data`.
    bool take(Connection* c, const char* data, size_t size) {
        if (c->in.used == 0) {
            // Nothing left over: scan in place and keep only the incomplete rest.
            const size_t took = proto::scan(data, size, c->out);
            std::memcpy(c->in.buf, data + took, size - took);
            c->in.used = size - took;
            return c->in.used < loops::kReadPass;
        }
        while (size > 0) {
            const size_t n = std::min(size, c->in.room());
            std::memcpy(c->in.tail(), data, n);
            c->in.used += n;
            data += n;
            size -= n;
            if (!proto::scan_input(c->in, c->out)) {
                return false;
            }
        }
        return true;
    }

    void onRecv(Connection* c, const io_uring_cqe* cqe) {
        if (cqe->flags & IORING_CQE_F_BUFFER) {
            const auto id = static_cast<unsigned short>(cqe->flags >> IORING_CQE_BUFFER_SHIFT);
            char* data = memory.get() + size_t{id} * loops::kReadPass;
            const bool ok =
                cqe->res <= 0 || c->ending || take(c, data, static_cast<size_t>(cqe->res));
            io_uring_buf_ring_add(buffers, data, loops::kReadPass, id,
                                  io_uring_buf_ring_mask(kBuffers), returned++);
            if (!ok) {
                end(c);
            }
        }
        if (!c->ending && !c->dirty && !c->out.empty()) {
            c->dirty = true;
            dirty.push_back(c);
        }
        if (!(cqe->flags & IORING_CQE_F_MORE)) {
            c->receiving = false;
            if (!c->ending && (cqe->res > 0 || cqe->res == -ENOBUFS)) {
                armRecv(c);
            } else {
                end(c);
            }
        }
    }

    void onSend(Connection* c, int res) {
        c->sending = false;
        if (res < 0 || c->ending) {
            end(c);
            return;
        }
        c->out.consumed(static_cast<size_t>(res));
        if (c->out.finished && kCeiling) {
            end(c);
        } else if (c->out.finished && !c->shut) {
            // The client closes after the Close answer; its end of file then ends this side.
            c->shut = true;
            shutdown(c->fd, SHUT_WR);
        } else if (!c->out.empty() && !c->dirty) {
            c->dirty = true;
            dirty.push_back(c);
        }
    }

    void sendAll() {
        for (Connection* c : dirty) {
            c->dirty = false;
            if (c->ending || c->sending || c->out.empty()) {
                continue;
            }
            c->msg.msg_iov = c->iov;
            c->msg.msg_iovlen = static_cast<size_t>(c->out.gather(c->iov, loops::kMaxGather));
            io_uring_sqe* s = sqe();
            io_uring_prep_sendmsg(s, c->fd, &c->msg, MSG_NOSIGNAL);
            io_uring_sqe_set_data64(s, reinterpret_cast<uint64_t>(c) | kSend);
            c->sending = true;
        }
        dirty.clear();
    }

    // One completion; false on the stop.
    bool complete(const io_uring_cqe* cqe) {
        const uint64_t tag = io_uring_cqe_get_data64(cqe);
        if (tag == kStopTag) {
            return false;
        }
        if (tag == kQuietTag) {
            return true;
        }
        if (tag == kAcceptTag) {
            if (cqe->res >= 0) {
                if (!kCeiling) {
                    loops::set_nodelay(cqe->res);
                }
                auto* c = new Connection{cqe->res, live.size()};
                live.push_back(c);
                armRecv(c);
            }
            if (!(cqe->flags & IORING_CQE_F_MORE)) {
                armAccept();
            }
            return true;
        }
        auto* c = reinterpret_cast<Connection*>(tag & ~uint64_t{7});
        if ((tag & 7) == kRecv) {
            onRecv(c, cqe);
        } else {
            onSend(c, cqe->res);
        }
        return true;
    }

    void run() {
        setUp();
        for (bool going = true; going;) {
            io_uring_submit_and_wait(&ring, 1);
            unsigned head, seen = 0;
            io_uring_cqe* cqe;
            io_uring_for_each_cqe(&ring, head, cqe) {
                ++seen;
                going = complete(cqe) && going;
            }
            io_uring_cq_advance(&ring, seen);
            io_uring_buf_ring_advance(buffers, returned);
            returned = 0;
            sendAll();
            for (Connection* c : dead) {
                delete c;
            }
            dead.clear();
        }
        tearDown();
    }
};

} // namespace

int main(int argc, char** argv) {
    const uint16_t port = loops::port_arg(argc, argv);
#ifdef LOOPS_CEILING
    ceiling::load(argc > 2 ? argv[2] : nullptr);
#endif
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < loops::kWorkers; ++i) {
        auto w = std::make_unique<Worker>();
        w->listener = loops::listen_on(port, true);
        if (kCeiling) {
            loops::set_nodelay(w->listener); // inherited by every socket it accepts
        }
        w->thread = std::thread([w = w.get()] { w->run(); });
        workers.push_back(std::move(w));
    }
    loops::wait_for_stdin();
    for (auto& w : workers) {
        const uint64_t one = 1;
        if (write(w->stop, &one, sizeof one) < 0) {
            std::perror("write");
        }
        w->thread.join();
    }
    return 0;
}
