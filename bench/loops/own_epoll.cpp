// Our own loop on edge-triggered epoll: a connection is registered once, for reading and writing,
// and never touched again. A read that returns fewer bytes than asked drained the socket; answers
// are gathered per connection and leave in one writev per connection per loop turn.
// --accept= chooses how connections reach the workers: reuseport (default: a listening socket
// per worker), exclusive (one in every worker's epoll with EPOLLEXCLUSIVE), thread (an accepting
// thread, one wake-up of a random worker per socket), batch (that thread, one wake-up per burst).
#include "common.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

// Built with LOOPS_CEILING, it answers with our server's own bytes (ceiling.h), the answers'
// directory after the port: the ceiling that bench/bench.py sets beside the real server. It then
// does the least a connection needs: TCP_NODELAY comes from the listening socket, and once the
// Close answer is out the socket is closed at once (the client sends nothing after it).
#ifdef LOOPS_CEILING
#include "ceiling.h"
namespace proto = ceiling;
constexpr int kOptionArg = 3;
constexpr bool kCeiling = true;
#else
namespace proto = loops;
constexpr int kOptionArg = 2;
constexpr bool kCeiling = false;
#endif

namespace {

enum class Accept { reuseport, exclusive, thread, batch };

constexpr int kMaxPasses = 32;

struct Connection {
    Connection(int socket, size_t at) : fd(socket), slot(at) {}
    int fd;
    size_t slot; // in Worker::live
    proto::Input in;
    proto::Output out;
    bool dirty = false;  // in this turn's write list
    bool hungUp = false; // the end of file has arrived: read until it
    bool shut = false;
};

struct Worker {
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); // hand-offs and the stop
    int listener = -1;
    bool ownsListener = false;
    std::mutex lock;
    std::vector<int> handed; // sockets from the accepting thread, under `lock`; -1 stops
    std::vector<Connection*> live, dirty, dead, unread; // unread: stopped at the pass limit
    std::thread thread;

    ~Worker() {
        std::for_each(live.begin(), live.end(), [](Connection* c) {
            ::close(c->fd);
            delete c;
        });
        std::for_each(dead.begin(), dead.end(), [](Connection* c) { delete c; }); // a stop mid-turn
        std::for_each(handed.begin(), handed.end(), ::close);
        if (ownsListener) {
            ::close(listener);
        }
        ::close(wake);
        ::close(epoll);
    }

    void* wakeTag() { return &wake; } // markers in epoll_event.data for what is no connection
    void* listenTag() { return &listener; }

    void add(int fd) {
        if (!kCeiling) {
            loops::set_nodelay(fd);
        }
        auto* c = new Connection{fd, live.size()};
        live.push_back(c);
        epoll_event ev{EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, {c}};
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    }

    void close(Connection* c) {
        ::close(c->fd);
        c->fd = -1;
        live.back()->slot = c->slot;
        live[c->slot] = live.back();
        live.pop_back();
        dead.push_back(c);
    }

    void markDirty(Connection* c) {
        if (!c->dirty && !c->out.empty()) {
            c->dirty = true;
            dirty.push_back(c);
        }
    }

    void onReadable(Connection* c) {
        for (int pass = 0;; ++pass) {
            if (pass == kMaxPasses) {
                // No new edge comes for bytes already there: read on next turn.
                unread.push_back(c);
                break;
            }
            const size_t asked = c->in.room();
            const ssize_t got = recv(c->fd, c->in.tail(), asked, 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                break;
            }
            if (got <= 0) {
                close(c);
                return;
            }
            c->in.used += static_cast<size_t>(got);
            if (!proto::scan_input(c->in, c->out)) {
                close(c);
                return;
            }
            // Short means drained, unless the end of file came with the bytes: then read it.
            if (static_cast<size_t>(got) < asked && !c->hungUp) {
                break;
            }
        }
        markDirty(c);
    }

    void write(Connection* c) {
        while (!c->out.empty()) {
            iovec iov[loops::kMaxGather];
            const int count = c->out.gather(iov, loops::kMaxGather);
            const ssize_t written = writev(c->fd, iov, count);
            if (written < 0) {
                // Would block: the edge of EPOLLOUT brings it back.
                if (errno != EAGAIN) {
                    close(c);
                }
                return;
            }
            c->out.consumed(static_cast<size_t>(written));
        }
        if (c->out.finished && kCeiling) {
            close(c);
        } else if (c->out.finished && !c->shut) {
            c->shut = true;
            shutdown(c->fd, SHUT_WR);
        }
    }

    // From another thread: queues sockets for this worker and wakes it once.
    void hand(const int* fds, size_t count) {
        {
            std::lock_guard guard(lock);
            handed.insert(handed.end(), fds, fds + count);
        }
        const uint64_t one = 1;
        ::write(wake, &one, sizeof one);
    }

    bool takeHanded() {
        uint64_t count;
        (void)!read(wake, &count, sizeof count);
        std::vector<int> sockets;
        {
            std::lock_guard guard(lock);
            sockets.swap(handed);
        }
        for (int fd : sockets) {
            if (fd < 0) {
                return false;
            }
            add(fd);
        }
        return true;
    }

    void acceptAll() {
        for (int fd;
             (fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            add(fd);
        }
    }

    void run() {
        epoll_event events[256];
        for (;;) {
            const int n = epoll_wait(epoll, events, 256, unread.empty() ? -1 : 0);
            std::vector<Connection*> again;
            again.swap(unread);
            for (int i = 0; i < n; ++i) {
                void* tag = events[i].data.ptr;
                if (tag == wakeTag()) {
                    if (!takeHanded()) {
                        return;
                    }
                    continue;
                }
                if (tag == listenTag()) {
                    acceptAll();
                    continue;
                }
                auto* c = static_cast<Connection*>(tag);
                if (c->fd < 0) {
                    continue;
                }
                if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                    c->hungUp =
                        c->hungUp || (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR));
                    onReadable(c);
                }
                if (c->fd >= 0 && (events[i].events & EPOLLOUT)) {
                    markDirty(c);
                }
            }
            for (Connection* c : again) {
                if (c->fd >= 0) {
                    onReadable(c);
                }
            }
            for (Connection* c : dirty) {
                c->dirty = false;
                if (c->fd >= 0) {
                    write(c);
                }
            }
            dirty.clear();
            std::erase_if(unread, [](Connection* c) { return c->fd < 0; });
            std::for_each(dead.begin(), dead.end(), [](Connection* c) { delete c; });
            dead.clear();
        }
    }
};

// The accepting thread of `thread` and `batch`: accepts until EAGAIN, then waits on epoll.
void acceptLoop(int listener, bool batch, std::vector<std::unique_ptr<Worker>>& workers,
                int stopFd) {
    std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, workers.size() - 1);
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (int fd : {listener, stopFd}) {
        epoll_event ev{EPOLLIN, {.fd = fd}};
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    }
    std::vector<std::vector<int>> got(workers.size());
    for (;;) {
        epoll_event ready;
        if (epoll_wait(epoll, &ready, 1, -1) == 1 && ready.data.fd == stopFd) {
            break;
        }
        for (int fd;
             (fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            const size_t w = pick(random);
            if (batch) {
                got[w].push_back(fd);
            } else {
                workers[w]->hand(&fd, 1);
            }
        }
        for (size_t w = 0; w < got.size(); ++w) {
            if (!got[w].empty()) {
                workers[w]->hand(got[w].data(), got[w].size());
                got[w].clear();
            }
        }
    }
    close(epoll);
}

} // namespace

int main(int argc, char** argv) {
    const uint16_t port = loops::port_arg(argc, argv);
#ifdef LOOPS_CEILING
    ceiling::load(argc > 2 ? argv[2] : nullptr);
#endif
    static constexpr std::string_view kModes[] = {"--accept=reuseport", "--accept=exclusive",
                                                  "--accept=thread", "--accept=batch"};
    const std::string_view option = argc > kOptionArg ? argv[kOptionArg] : kModes[0];
    const auto* found = std::find(std::begin(kModes), std::end(kModes), option);
    if (found == std::end(kModes)) {
        std::fprintf(stderr, "usage: %s PORT [--accept=reuseport|exclusive|thread|batch]\n",
                     argv[0]);
        return 2;
    }
    const auto mode = static_cast<Accept>(found - std::begin(kModes));
    const int shared = mode == Accept::reuseport ? -1 : loops::listen_on(port, false);
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < loops::kWorkers; ++i) {
        auto w = std::make_unique<Worker>();
        epoll_event ev{EPOLLIN, {w->wakeTag()}};
        epoll_ctl(w->epoll, EPOLL_CTL_ADD, w->wake, &ev);
        if (mode == Accept::reuseport || mode == Accept::exclusive) {
            w->listener = mode == Accept::reuseport ? loops::listen_on(port, true) : shared;
            if (kCeiling) {
                loops::set_nodelay(w->listener); // inherited by every socket it accepts
            }
            w->ownsListener = mode == Accept::reuseport;
            ev = {EPOLLIN | (mode == Accept::exclusive ? EPOLLEXCLUSIVE : 0u), {w->listenTag()}};
            epoll_ctl(w->epoll, EPOLL_CTL_ADD, w->listener, &ev);
        }
        workers.push_back(std::move(w));
    }
    for (auto& w : workers) {
        w->thread = std::thread([w = w.get()] { w->run(); });
    }
    const int acceptStop = eventfd(0, EFD_CLOEXEC);
    std::thread acceptor;
    if (mode == Accept::thread || mode == Accept::batch) {
        acceptor =
            std::thread([&] { acceptLoop(shared, mode == Accept::batch, workers, acceptStop); });
    }
    loops::wait_for_stdin();
    const uint64_t one = 1;
    if (acceptor.joinable()) {
        ::write(acceptStop, &one, sizeof one);
        acceptor.join();
    }
    for (auto& w : workers) {
        const int stop = -1;
        w->hand(&stop, 1);
        w->thread.join();
    }
    workers.clear();
    if (shared >= 0) {
        close(shared);
    }
    close(acceptStop);
    return 0;
}
