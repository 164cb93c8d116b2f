#pragma once

#include "net/connection_options.h"
#include "net/http_session.h"
#include "net/http_session_handlers.h"
#include "net/listen_config.h"
#include "net/tcp_service.h"
#include "net/tcp_socket.h"

#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace net {

/// Configures and runs one HTTP listener: an accepting thread that hands each connection,
/// speaking HTTP, to a worker of the service picked at random.
class HttpListenerBuilder {
public:
    using SocketOption = std::function<void(TcpSocket&)>;
    using EnterCallback = std::function<void(const HttpSession::Ptr&, HttpSessionHandlers&)>;

    HttpListenerBuilder() = default;
    /// Stops the accepting thread and waits for it.
    ~HttpListenerBuilder();
    HttpListenerBuilder(const HttpListenerBuilder&) = delete;
    HttpListenerBuilder& operator=(const HttpListenerBuilder&) = delete;

    HttpListenerBuilder& configureService(TcpService::Ptr service);
    /// Options run on each accepted socket, on the accepting thread.
    HttpListenerBuilder& configureSocketOptions(std::vector<SocketOption> options);
    HttpListenerBuilder& configureConnectionOptions(const std::vector<ConnectionOption>& options);
    /// Runs `configure` at once on the listener's address.
    HttpListenerBuilder& configureListen(const std::function<void(BuildListenConfig&)>& configure);
    /// Called on the worker for each new session, before any of its bytes is handled.
    HttpListenerBuilder& configureEnterCallback(EnterCallback callback);

    /// Ignores SIGPIPE, binds and listens on the calling thread, then starts accepting.
    /// Throws CommonException("listen error of:<errno>") when the socket cannot listen.
    void asyncRun();

    /// The port actually bound (useful when 0 was asked for); 0 before asyncRun.
    int boundPort() const;

private:
    void acceptLoop();
    /// Accepts what the backlog holds and hands it over, one wake-up per worker.
    void acceptBatch();
    /// Sets the connection up on `loop`, its owner from now on.
    void establish(EventLoop& loop, int fd) const;

    TcpService::Ptr mService;
    std::vector<SocketOption> mSocketOptions;
    std::shared_ptr<ConnectionOptions> mConnectionOptions = std::make_shared<ConnectionOptions>();
    BuildListenConfig mListenConfig;
    EnterCallback mEnterCallback;

    int mListenFd = -1;
    int mStopFd = -1; ///< an eventfd: readable once the listener is to stop
    std::minstd_rand mRandom{std::random_device{}()};
    std::thread mAcceptThread;
};

} // namespace net
