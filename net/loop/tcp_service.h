#pragma once

#include "net/loop/event_loop.h"

#include <memory>
#include <thread>
#include <vector>

namespace net {

/// Worker threads, each running one event loop that owns the connections given to it.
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

    size_t workerCount() const { return mWorkers.size(); }
    EventLoop& worker(size_t index) { return mWorkers[index]->loop; }

private:
    TcpService() = default;

    struct Worker {
        EventLoop loop;
        std::thread thread;
    };

    std::vector<std::unique_ptr<Worker>> mWorkers;
};

} // namespace net
