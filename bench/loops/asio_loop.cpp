// Asio prototypes: four threads, each with its io_context and its own SO_REUSEPORT acceptor.
// Built three ways from this file (CMakeLists.txt names the binaries):
//   default            async_read_some: Asio reads at once and waits only on EAGAIN; an
//                      edge-triggered descriptor then needs no epoll_ctl, so a request re-arms
//                      nothing.
//   -DLOOPS_WAIT_READ  async_wait(wait_read), then read_some passes: what the real server does
//                      today; Asio re-arms the descriptor with epoll_ctl on every wait.
//   -DASIO_HAS_IO_URING -DASIO_DISABLE_EPOLL  the default on Asio's io_uring backend.
// Answers leave in one non-blocking gathered write_some per read pass (per readiness with
// LOOPS_WAIT_READ, after all its passes).
#include "common.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace {

using asio::ip::tcp;

constexpr int kMaxPasses = 32; // read passes per readiness, as in the real server

class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(tcp::socket socket) : mSocket(std::move(socket)) {}

    void start() {
        asio::error_code ec;
        mSocket.set_option(tcp::no_delay(true), ec);
        mSocket.non_blocking(true, ec);
        read();
    }

private:
#ifdef LOOPS_WAIT_READ
    void read() {
        mSocket.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](const asio::error_code& ec) {
                               if (!ec) {
                                   self->passes();
                               }
                           });
    }

    void passes() {
        for (int pass = 0; pass < kMaxPasses; ++pass) {
            asio::error_code ec;
            const size_t asked = mIn.room();
            const size_t got = mSocket.read_some(asio::buffer(mIn.tail(), asked), ec);
            if (ec == asio::error::would_block) {
                break;
            }
            if (ec || !took(got)) {
                mSocket.close(ec);
                return;
            }
            if (got < asked) {
                break;
            }
        }
        flush();
        if (mSocket.is_open() && !mWriteWaiting) {
            read();
        }
    }
#else
    void read() {
        const size_t asked = mIn.room();
        mSocket.async_read_some(asio::buffer(mIn.tail(), asked),
                                [self = shared_from_this()](const asio::error_code& ec,
                                                            size_t got) { self->onRead(ec, got); });
    }

    void onRead(const asio::error_code& ec, size_t got) {
        if (ec || !took(got)) {
            asio::error_code ignored;
            mSocket.close(ignored);
            return;
        }
        // The answers of a pass leave at once: holding them for the next one would wait forever
        // when the client's batch ends exactly with the buffer.
        flush();
        if (mSocket.is_open() && !mWriteWaiting) {
            read();
        }
    }
#endif

    // Takes a pass of `got` bytes; false when the connection cannot go on.
    bool took(size_t got) {
        mIn.used += got;
        return loops::scan_input(mIn, mOut);
    }

    void flush() {
        while (!mWriteWaiting && !mOut.empty()) {
            std::array<iovec, loops::kMaxGather> iov;
            std::array<asio::const_buffer, loops::kMaxGather> buffers;
            const int count = mOut.gather(iov.data(), loops::kMaxGather);
            for (int i = 0; i < count; ++i) {
                buffers[i] = asio::const_buffer(iov[i].iov_base, iov[i].iov_len);
            }
            asio::error_code ec;
            const size_t written = mSocket.write_some(
                std::span<const asio::const_buffer>(buffers.data(), static_cast<size_t>(count)),
                ec);
            if (ec == asio::error::would_block) {
                mWriteWaiting = true;
                mSocket.async_wait(tcp::socket::wait_write,
                                   [self = shared_from_this()](const asio::error_code& waitEc) {
                                       self->mWriteWaiting = false;
                                       if (!waitEc) {
                                           self->flush();
                                           if (self->mSocket.is_open() && !self->mWriteWaiting) {
                                               self->read();
                                           }
                                       }
                                   });
                return;
            }
            if (ec) {
                mSocket.close(ec);
                return;
            }
            mOut.consumed(written);
        }
        if (mOut.finished && !mShut) {
            // The client closes after the Close answer; its end of file then ends this side.
            mShut = true;
            asio::error_code ec;
            mSocket.shutdown(tcp::socket::shutdown_send, ec);
        }
    }

    tcp::socket mSocket;
    loops::Input mIn;
    loops::Output mOut;
    bool mWriteWaiting = false;
    bool mShut = false;
};

struct Worker {
    asio::io_context loop{1};
    std::optional<tcp::acceptor> acceptor;
    std::thread thread;
    std::atomic<bool> done{false};

    void accept() {
        acceptor->async_accept(loop, [this](const asio::error_code& ec, tcp::socket socket) {
            if (!acceptor->is_open()) {
                loop.stop(); // closed by main: we are stopping
                return;
            }
            if (!ec) {
                std::make_shared<Connection>(std::move(socket))->start();
            }
            accept();
        });
    }
};

} // namespace

int main(int argc, char** argv) {
    const uint16_t port = loops::port_arg(argc, argv);
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < loops::kWorkers; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->acceptor.emplace(worker->loop, tcp::v4(), loops::listen_on(port, true));
        worker->accept();
        worker->thread = std::thread([w = worker.get()] {
            w->loop.run();
            w->done = true;
        });
        workers.push_back(std::move(worker));
    }
    loops::wait_for_stdin();
    bool missed = false;
    for (auto& worker : workers) {
        // No accept may be left pending: Asio's io_uring backend destroys a pending accept after
        // the socket service it refers to.
        asio::post(worker->loop, [w = worker.get()] { w->acceptor->close(); });
        // With connections busy, that backend at times never completes the cancelled accept:
        // then stop the loop outright, and leave without destroying what still holds it.
        for (int i = 0; i < 200 && !worker->done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        missed = missed || !worker->done;
        worker->loop.stop();
        worker->thread.join();
    }
    if (missed) {
        _exit(0);
    }
    return 0;
}
