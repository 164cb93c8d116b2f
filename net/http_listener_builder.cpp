#include "net/http_listener_builder.h"

#include "net/common_exception.h"
#include "net/limits.h"
#include "net/log.h"

#include <asio/ip/address.hpp>

#include <csignal>

namespace net {

HttpListenerBuilder::~HttpListenerBuilder() {
    mAcceptLoop.stop();
    if (mAcceptThread.joinable()) {
        mAcceptThread.join();
    }
}

HttpListenerBuilder& HttpListenerBuilder::configureService(TcpService::Ptr service) {
    mService = std::move(service);
    return *this;
}

HttpListenerBuilder&
HttpListenerBuilder::configureSocketOptions(std::vector<SocketOption> options) {
    mSocketOptions = std::move(options);
    return *this;
}

HttpListenerBuilder&
HttpListenerBuilder::configureConnectionOptions(std::vector<ConnectionOption> options) {
    for (const auto& option : options) {
        option(*mConnectionOptions);
    }
    return *this;
}

HttpListenerBuilder&
HttpListenerBuilder::configureListen(const std::function<void(BuildListenConfig&)>& configure) {
    configure(mListenConfig);
    return *this;
}

HttpListenerBuilder& HttpListenerBuilder::configureEnterCallback(EnterCallback callback) {
    mEnterCallback = std::move(callback);
    return *this;
}

void HttpListenerBuilder::asyncRun() {
    // Every connection speaks HTTP: the session is made and entered before its first byte.
    mConnectionOptions->established = [enter = mEnterCallback,
                                       frameLimit = mConnectionOptions->maxRecvBufferSize](
                                          const std::shared_ptr<TcpConnection>& connection) {
        auto session = std::make_shared<HttpSession>(connection, frameLimit);
        HttpSessionHandlers handlers;
        if (enter) {
            enter(session, handlers);
        }
        session->setHandlers(handlers);
        connection->start(session);
        // A client that connects and never sends a byte is idle too.
        connection->setTimeout(kIdleTimeout);
    };

    // A write to a connection the client closed must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    asio::error_code ec;
    const auto address = asio::ip::make_address(mListenConfig.ip(), ec);
    const asio::ip::tcp::endpoint endpoint(address,
                                           static_cast<unsigned short>(mListenConfig.port()));
    if (!ec) {
        mAcceptor.open(mListenConfig.useIpv6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
    }
    if (!ec) {
        mAcceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        mAcceptor.bind(endpoint, ec);
    }
    if (!ec) {
        mAcceptor.listen(kListenBacklog, ec);
    }
    if (ec) {
        asio::error_code ignored;
        mAcceptor.close(ignored);
        throw CommonException("listen error of:" + std::to_string(ec.value()));
    }

    acceptNext();
    mAcceptThread = std::thread([this] { mAcceptLoop.run(); });
}

int HttpListenerBuilder::boundPort() const {
    asio::error_code ec;
    const auto endpoint = mAcceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void HttpListenerBuilder::acceptNext() {
    asio::io_context* worker = mService ? mService->pickWorker() : nullptr;
    // Without a worker the socket lands on this loop and is closed as soon as it is accepted.
    asio::io_context& owner = worker != nullptr ? *worker : mAcceptLoop;
    mAcceptor.async_accept(owner, [this](const asio::error_code& ec, StreamSocket socket) {
        onAccepted(ec, std::move(socket));
    });
}

void HttpListenerBuilder::onAccepted(const asio::error_code& ec, StreamSocket socket) {
    if (ec == asio::error::operation_aborted) {
        return;
    }
    if (ec) {
        // Usually out of descriptors: the pending connection stays queued, so retrying at once
        // would spin. Rest a little, then try again.
        logLine("accept error: " + ec.message());
        mRetryTimer.expires_after(kAcceptRetryPause);
        mRetryTimer.async_wait([this](const asio::error_code& waitEc) {
            if (!waitEc) {
                acceptNext();
            }
        });
        return;
    }
    if (&socket.get_executor().context() == &mAcceptLoop) {
        asio::error_code ignored;
        socket.close(ignored);
    } else {
        TcpSocket options(socket);
        for (const auto& option : mSocketOptions) {
            option(options);
        }
        mService->addConnection(std::move(socket), mConnectionOptions);
    }
    acceptNext();
}

} // namespace net
