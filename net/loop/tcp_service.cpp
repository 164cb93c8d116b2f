#include "net/loop/tcp_service.h"

namespace net {

TcpService::Ptr TcpService::Create() { return Ptr(new TcpService()); }

TcpService::~TcpService() { stopWorkerThread(); }

void TcpService::startWorkerThread(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // The loop's descriptors are made here, not on a first connection, when the process may
        // be out of descriptors.
        auto worker = std::make_unique<Worker>();
        worker->thread = std::thread([loop = &worker->loop] { loop->run(); });
        mWorkers.push_back(std::move(worker));
    }
}

void TcpService::stopWorkerThread() {
    for (auto& worker : mWorkers) {
        worker->loop.stop();
        if (worker->thread.joinable()) {
            worker->thread.join();
        }
    }
    // Destroying a loop closes the connections still open on it.
    mWorkers.clear();
}

} // namespace net
