#include "net/tcp_service.h"

#include "net/tcp_connection.h"

#include <asio/post.hpp>

namespace net {

TcpService::Ptr TcpService::Create() { return Ptr(new TcpService()); }

TcpService::~TcpService() { stopWorkerThread(); }

void TcpService::startWorkerThread(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        auto worker = std::make_unique<Worker>();
        // A loop makes its reactor, and its descriptors, on first use: do it now, not on the
        // first connection, when the process may be out of descriptors and the accept would throw.
        asio::ip::tcp::socket reactorNow(worker->loop);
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
    // Destroying a loop destroys the handlers it still holds, and with them its connections.
    mWorkers.clear();
}

asio::io_context* TcpService::pickWorker() {
    if (mWorkers.empty()) {
        return nullptr;
    }
    std::uniform_int_distribution<size_t> pick(0, mWorkers.size() - 1);
    return &mWorkers[pick(mRandom)]->loop;
}

void TcpService::addConnection(StreamSocket socket,
                               std::shared_ptr<const ConnectionOptions> options) {
    auto executor = socket.get_executor();
    asio::post(executor, [socket = std::move(socket), options = std::move(options)]() mutable {
        auto connection =
            std::make_shared<TcpConnection>(std::move(socket), options->maxRecvBufferSize);
        if (options->established) {
            options->established(connection);
        }
    });
}

} // namespace net
