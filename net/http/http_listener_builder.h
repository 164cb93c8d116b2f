#pragma once

#include "net/http/http_session.h"
#include "net/http/http_session_handlers.h"
#include "net/loop/tcp_service.h"
#include "net/stream/acceptor.h"
#include "net/stream/connection_options.h"
#include "net/stream/listen_config.h"
#include "net/stream/tcp_socket.h"

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace net {

/// Configures and runs one HTTP listener. Every worker of the service accepts on the one listening
/// socket, and the kernel wakes one worker that waits for work for each connection that comes, so
/// a connection never queues behind a busy worker while another is idle; it is set up where it was
/// accepted, speaking HTTP, with no hand-off between threads. Without workers, a loop of the
/// listener's own accepts and closes each connection.
class HttpListenerBuilder {
public:
    using SocketOption = std::function<void(TcpSocket&)>;
    using EnterCallback = std::function<void(const HttpSession::Ptr&, HttpSessionHandlers&)>;

    HttpListenerBuilder() = default;
    /// Stops accepting, on every worker, and waits until each has.
    ~HttpListenerBuilder();
    HttpListenerBuilder(const HttpListenerBuilder&) = delete;
    HttpListenerBuilder& operator=(const HttpListenerBuilder&) = delete;

    HttpListenerBuilder& configureService(TcpService::Ptr service);
    /// Options run on each accepted socket, on the worker that accepted it. Accepted sockets
    /// come with TCP_NODELAY on, from their listening socket, so asking for it costs nothing.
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
    /// A listening socket bound to the configured address and port; throws the listen error. It
    /// has TCP_NODELAY and the unsent low-water mark, which the sockets it accepts inherit.
    int listenSocket() const;
    /// Runs `task` on `loop` and waits until it has run.
    static void runOn(EventLoop& loop, const std::function<void()>& task);
    /// Sets the connection up on `loop`, its owner from now on.
    void establish(EventLoop& loop, int fd) const;
    /// With no worker: the listener `fd` accepts on a loop of its own, and closes what it takes.
    void acceptAndClose(int fd);
    /// Each worker accepts on a descriptor of its own of the listener `fd`; throws the listen
    /// error.
    void acceptOnWorkers(int fd, size_t workers);

    TcpService::Ptr mService;
    std::vector<SocketOption> mSocketOptions;
    std::shared_ptr<ConnectionOptions> mConnectionOptions = std::make_shared<ConnectionOptions>();
    BuildListenConfig mListenConfig;
    EnterCallback mEnterCallback;

    int mPort = 0;
    std::vector<std::unique_ptr<Acceptor>> mAcceptors;
    /// Without workers: the loop that accepts and closes.
    std::unique_ptr<EventLoop> mOwnLoop;
    std::thread mOwnThread;
};

} // namespace net
