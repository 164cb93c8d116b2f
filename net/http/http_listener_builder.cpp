#include "net/http/http_listener_builder.h"

#include "net/limits.h"
#include "net/loop/common_exception.h"
#include "net/memory/memory_releaser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <future>

namespace net {

HttpListenerBuilder::~HttpListenerBuilder() {
    // Each acceptor goes on its own loop's thread, between two turns, so no event names it.
    for (auto& acceptor : mAcceptors) {
        EventLoop& loop = acceptor->loop();
        runOn(loop, [&acceptor] { acceptor.reset(); });
    }
    if (mOwnLoop) {
        mOwnLoop->stop();
        mOwnThread.join();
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
HttpListenerBuilder::configureConnectionOptions(const std::vector<ConnectionOption>& options) {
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

int HttpListenerBuilder::listenSocket() const {
    const int port = mListenConfig.port();
    const bool ipv6 = mListenConfig.useIpv6();
    sockaddr_storage address{};
    socklen_t length = 0;
    int error = 0;
    if (ipv6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(port));
        error = ::inet_pton(AF_INET6, mListenConfig.ip().c_str(), &in6.sin6_addr) == 1 ? 0 : EINVAL;
        length = sizeof in6;
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        error = ::inet_pton(AF_INET, mListenConfig.ip().c_str(), &in.sin_addr) == 1 ? 0 : EINVAL;
        length = sizeof in;
    }
    const int one = 1;
    int fd = -1;
    if (error == 0) {
        fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            // Before listening: every socket it accepts is made with no-delay on, and keeps
            // little unsent output in the kernel.
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
            ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLowWater,
                         sizeof kUnsentLowWater) != 0 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd, kListenBacklog) != 0) {
            error = errno;
        }
    }
    if (error != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw CommonException("listen error of:" + std::to_string(error));
    }
    return fd;
}

void HttpListenerBuilder::runOn(EventLoop& loop, const std::function<void()>& task) {
    std::promise<void> done;
    loop.post([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

void HttpListenerBuilder::asyncRun() {
    // A write to a connection the client closed must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Without SO_REUSEPORT the bind fails on a port anyone holds, another of ours included.
    const int fd = listenSocket();
    // Its thread gives back what a burst of clients leaves in the heaps, from the first burst on;
    // started once the port is had, so a start that fails ends with no thread to wait for.
    MemoryReleaser::instance();
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    mPort = bound.ss_family == AF_INET6
                ? ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port)
                : ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);

    // Every connection speaks HTTP: the session is made and entered before its first byte.
    mConnectionOptions->established = [enter = mEnterCallback, options = mConnectionOptions.get()](
                                          const std::shared_ptr<TcpConnection>& connection) {
        auto session = std::make_shared<HttpSession>(connection, *options);
        HttpSessionHandlers handlers;
        if (enter) {
            enter(session, handlers);
        }
        session->setHandlers(handlers);
        connection->start(session);
        session->start();
    };

    const size_t workers = mService ? mService->workerCount() : 0;
    if (workers == 0) {
        acceptAndClose(fd);
    } else {
        acceptOnWorkers(fd, workers);
    }
}

void HttpListenerBuilder::acceptAndClose(int fd) {
    mOwnLoop = std::make_unique<EventLoop>();
    auto acceptor = std::make_unique<Acceptor>(
        *mOwnLoop, fd, [](int accepted) { ::close(accepted); }, false);
    if (!acceptor->watching()) {
        throw CommonException("listen error of:" + std::to_string(errno));
    }
    mAcceptors.push_back(std::move(acceptor));
    mOwnThread = std::thread([loop = mOwnLoop.get()] { loop->run(); });
}

void HttpListenerBuilder::acceptOnWorkers(int fd, size_t workers) {
    // One socket, one queue of new connections for every worker: a connection goes to a worker
    // that waits for work, never behind a busy one. Each worker's acceptor owns a descriptor of
    // its own for it.
    std::vector<int> descriptors{fd};
    while (descriptors.size() < workers) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            const int error = errno;
            for (const int open : descriptors) {
                ::close(open);
            }
            throw CommonException("listen error of:" + std::to_string(error));
        }
        descriptors.push_back(copy);
    }
    for (size_t i = 0; i < workers; ++i) {
        EventLoop& loop = mService->worker(i);
        int error = 0;
        runOn(loop, [&, mine = descriptors[i]] {
            auto acceptor = std::make_unique<Acceptor>(
                loop, mine,
                [this, &loop](int accepted) {
                    TcpSocket socket(accepted, true);
                    for (const auto& option : mSocketOptions) {
                        option(socket);
                    }
                    establish(loop, accepted);
                },
                workers > 1);
            error = acceptor->watching() ? 0 : errno;
            mAcceptors.push_back(std::move(acceptor));
        });
        if (error != 0) {
            // The acceptors made so far go with the builder; the descriptors not yet handed over
            // here.
            for (size_t j = i + 1; j < workers; ++j) {
                ::close(descriptors[j]);
            }
            throw CommonException("listen error of:" + std::to_string(error));
        }
    }
}

int HttpListenerBuilder::boundPort() const { return mPort; }

void HttpListenerBuilder::establish(EventLoop& loop, int fd) const {
    const auto connection = TcpConnection::create(loop, fd, mConnectionOptions);
    if (mConnectionOptions->established) {
        mConnectionOptions->established(connection);
    }
}

} // namespace net
