// The WebSocket peer: a Boost.Beast echo server, one io_context per thread, connections dealt
// round-robin from one acceptor. Echoes every message as one text frame, as ours does.
// Usage: beast_echo PORT THREADS; stops at end of input on stdin.
// Boost 1.74 uses std::exchange without including it under C++20.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Each pending handler holds a shared_ptr to its session, so the session lives as long as an
// operation is outstanding. A handler that returns without starting another drops the last
// reference, and the destructor closes the socket.
class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket socket) : mWs(std::move(socket)) {}

    void start() {
        mWs.auto_fragment(false);
        // 64 MiB; a longer message fails the read, which ends the session.
        mWs.read_message_max(64 * 1024 * 1024);
        mWs.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            res.set(beast::http::field::server, "beast-echo");
        }));
        mWs.async_accept([self = shared_from_this()](beast::error_code ec) {
            if (!ec) {
                self->read();
            }
        });
    }

private:
    void read() {
        mWs.async_read(mBuffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                return;
            }
            // Set whatever the incoming type was, so a binary message comes back as text.
            self->mWs.text(true);
            self->mWs.async_write(self->mBuffer.data(),
                                  [self](beast::error_code writeError, std::size_t) {
                                      if (writeError) {
                                          return;
                                      }
                                      // The write sends straight from mBuffer, so it is emptied
                                      // only once the write is done. async_read appends: without
                                      // this, "ab" followed by "c" would be echoed as "ab", then
                                      // "abc".
                                      self->mBuffer.consume(self->mBuffer.size());
                                      self->read();
                                  });
        });
    }

    websocket::stream<tcp::socket> mWs;
    beast::flat_buffer mBuffer;
};

class Server {
public:
    Server(unsigned short port, int threads)
        : mContexts(static_cast<size_t>(threads)), mAcceptor(mContexts[0]) {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        mAcceptor.open(endpoint.protocol());
        mAcceptor.set_option(asio::socket_base::reuse_address(true));
        mAcceptor.bind(endpoint);
        mAcceptor.listen(asio::socket_base::max_listen_connections);
        // Without a guard, run() would return at once on a context that has no connection yet, and
        // its thread would end.
        for (auto& context : mContexts) {
            mGuards.emplace_back(asio::make_work_guard(context));
        }
    }

    void run() {
        accept();
        for (auto& context : mContexts) {
            mThreads.emplace_back([&context] { context.run(); });
        }
    }

    // The guards are never released, so only stop() makes the run() calls return; handlers still
    // pending are not run.
    void stop() {
        for (auto& context : mContexts) {
            context.stop();
        }
        for (auto& thread : mThreads) {
            thread.join();
        }
    }

private:
    void accept() {
        // The new socket belongs to the target context, so its later handlers run on that thread:
        // with 3 contexts, connections go to 0, 1, 2, 0. mNext needs no lock, as accept() runs
        // first before the threads start and then only on the acceptor's context, the first.
        auto& target = mContexts[mNext++ % mContexts.size()];
        mAcceptor.async_accept(target, [this](beast::error_code ec, tcp::socket socket) {
            if (!ec) {
                socket.set_option(tcp::no_delay(true));
                std::make_shared<Session>(std::move(socket))->start();
            }
            accept();
        });
    }

    // Declared before the guards and the acceptor, which refer to the contexts and so must be
    // destroyed first.
    std::vector<asio::io_context> mContexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> mGuards;
    tcp::acceptor mAcceptor;
    std::vector<std::thread> mThreads;
    size_t mNext = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT THREADS\n", argv[0]);
        return 2;
    }
    Server server(static_cast<unsigned short>(std::atoi(argv[1])), std::atoi(argv[2]));
    server.run();
    std::fprintf(stdout, "listening\n");
    std::fflush(stdout);
    char byte = 0;
    // Returns on one byte as well as at end of input.
    std::cin.read(&byte, 1);
    server.stop();
    return 0;
}
