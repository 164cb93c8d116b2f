#pragma once

#include "net/connection_options.h"
#include "net/tcp_socket.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace net {

/// Worker threads, each running one event loop that owns the connections handed to it.
class TcpService {
public:
    using Ptr = std::shared_ptr<TcpService>;

    static Ptr Create();
    /// Stops the workers, in the order they were started.
    ~TcpService();
    TcpService(const TcpService&) = delete;
    TcpService& operator=(const TcpService&) = delete;

    /// Starts `count` more worker threads at once.
    void startWorkerThread(size_t count);
    /// Stops each worker after its current turn and waits for its thread.
    void stopWorkerThread();

    /// A worker's loop picked at random, or nullptr without workers. For the accepting thread.
    asio::io_context* pickWorker();
    /// Sets the connection up on the worker that owns `socket`. The options are shared, not
    /// copied, by every connection of a listener.
    void addConnection(StreamSocket socket, std::shared_ptr<const ConnectionOptions> options);

private:
    TcpService() = default;

    struct Worker {
        // One thread runs each loop, which lets Asio skip locking it does not need.
        asio::io_context loop{1};
        asio::executor_work_guard<asio::io_context::executor_type> keepRunning{loop.get_executor()};
        std::thread thread;
    };

    std::vector<std::unique_ptr<Worker>> mWorkers;
    std::minstd_rand mRandom{std::random_device{}()};
};

} // namespace net
