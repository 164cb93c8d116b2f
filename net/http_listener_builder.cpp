/*
 * Opens a listening socket and spreads the connections it accepts over the workers of a service.
 * The configure methods gather settings, so they belong before asyncRun, which binds, installs the
 * function that turns a connection into an HTTP session, and starts the accepting thread. That
 * thread sleeps in acceptLoop until the socket or the stop eventfd is readable; acceptBatch then
 * sorts the waiting connections into one batch per worker and posts them, and establish runs on
 * the worker. The destructor wakes the thread through the eventfd and joins it.
 */
#include "net/http_listener_builder.h"

#include "net/common_exception.h"
#include "net/limits.h"
#include "net/log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

namespace net {

namespace {
/// An accepted socket on its way to a worker: closed if the worker goes before taking it.
struct Accepted {
    explicit Accepted(int descriptor) : fd(descriptor) {}
    ~Accepted() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // A copy would close the same descriptor a second time.
    Accepted(const Accepted&) = delete;
    Accepted& operator=(const Accepted&) = delete;
    // Leaves -1 behind, so the destructor no longer closes the descriptor and the caller has to.
    int take() { return std::exchange(fd, -1); }
    int fd;
};
} // namespace

HttpListenerBuilder::~HttpListenerBuilder() {
    // The thread is joined before the descriptors are closed, since it polls both until it ends.
    // Without a successful asyncRun there is no thread to join.
    if (mAcceptThread.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t wrote = ::write(mStopFd, &one, sizeof one);
        mAcceptThread.join();
    }
    if (mListenFd >= 0) {
        ::close(mListenFd);
    }
    if (mStopFd >= 0) {
        ::close(mStopFd);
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
        // Applied at once to the one record that this listener's connections share, whereas socket
        // options are kept and run for each socket.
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
    // A write to a connection the client closed must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const bool ipv6 = mListenConfig.useIpv6();
    sockaddr_storage address{};
    socklen_t length = 0;
    int error = 0;
    if (ipv6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(mListenConfig.port()));
        // Only a numeric address passes: a host name such as "localhost" gives EINVAL, and no
        // socket is opened.
        error = ::inet_pton(AF_INET6, mListenConfig.ip().c_str(), &in6.sin6_addr) == 1 ? 0 : EINVAL;
        length = sizeof in6;
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(mListenConfig.port()));
        error = ::inet_pton(AF_INET, mListenConfig.ip().c_str(), &in.sin_addr) == 1 ? 0 : EINVAL;
        length = sizeof in;
    }
    const int one = 1;
    int fd = -1;
    if (error == 0) {
        fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd, kListenBacklog) != 0) {
            // The chain stops at the first call that fails, so errno is that call's; it is saved
            // before close can change it. A port already in use gives EADDRINUSE, 98 on x86 Linux,
            // hence "listen error of:98".
            error = errno;
        }
    }
    if (error != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw CommonException("listen error of:" + std::to_string(error));
    }
    // Set only once the socket listens: after a throw the member is still -1.
    mListenFd = fd;
    mStopFd = ::eventfd(0, EFD_CLOEXEC);

    // Every connection speaks HTTP: the session is made and entered before its first byte.
    mConnectionOptions->established = [enter = mEnterCallback, options = mConnectionOptions.get()](
                                          const std::shared_ptr<TcpConnection>& connection) {
        // `options` is a plain pointer because those options hold this very function; a shared one
        // would keep them alive in a cycle.
        auto session = std::make_shared<HttpSession>(connection, *options);
        HttpSessionHandlers handlers;
        if (enter) {
            enter(session, handlers);
        }
        // Handlers go in before either start call, so neither runs with callbacks missing.
        session->setHandlers(handlers);
        connection->start(session);
        session->start();
    };
    // Started last, because the thread uses the descriptors and options set above without a lock.
    mAcceptThread = std::thread([this] { acceptLoop(); });
}

int HttpListenerBuilder::boundPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (mListenFd < 0 ||
        ::getsockname(mListenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

void HttpListenerBuilder::acceptLoop() {
    for (;;) {
        // Built anew each round, so after an interrupted poll both revents are zero and the loop
        // just waits again.
        pollfd waits[] = {{mListenFd, POLLIN, 0}, {mStopFd, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (waits[1].revents != 0) {
            return;
        }
        if (waits[0].revents != 0) {
            acceptBatch();
        }
    }
}

void HttpListenerBuilder::acceptBatch() {
    const size_t workers = mService ? mService->workerCount() : 0;
    std::vector<std::vector<std::shared_ptr<Accepted>>> batches(workers);
    for (;;) {
        const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // One interrupted call or one client that gave up says nothing about the connections
            // queued behind it.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Usually out of descriptors: the pending connection stays queued, so retrying
                // at once would spin. Rest a little, or until told to stop.
                logLine(std::string("accept error: ") + std::strerror(errno));
                // The eventfd is polled but not read, so it is still readable when acceptLoop
                // checks it next.
                pollfd stop{mStopFd, POLLIN, 0};
                ::poll(&stop, 1, static_cast<int>(kAcceptRetryPause.count()));
            }
            break;
        }
        // Accepted and closed even without workers: left in the queue, it would make poll return
        // at once, again and again.
        if (workers == 0) {
            ::close(fd);
            continue;
        }
        TcpSocket socket(fd);
        for (const auto& option : mSocketOptions) {
            option(socket);
        }
        // Both bounds are inclusive: 4 workers give 0 to 3. Zero workers never get here, so the
        // subtraction cannot wrap.
        std::uniform_int_distribution<size_t> pick(0, workers - 1);
        batches[pick(mRandom)].push_back(std::make_shared<Accepted>(fd));
    }
    // Also reached after an accept error, so sockets gathered before it are still delivered.
    for (size_t i = 0; i < workers; ++i) {
        if (batches[i].empty()) {
            continue;
        }
        EventLoop& loop = mService->worker(i);
        // Ten sockets for 4 workers cost at most 4 posts. Shared pointers keep the lambda copyable
        // although Accepted is not.
        loop.post([this, &loop, batch = std::move(batches[i])] {
            for (const auto& accepted : batch) {
                establish(loop, accepted->take());
            }
        });
    }
}

void HttpListenerBuilder::establish(EventLoop& loop, int fd) const {
    const auto connection = TcpConnection::create(loop, fd, mConnectionOptions);
    if (mConnectionOptions->established) {
        mConnectionOptions->established(connection);
    }
}

} // namespace net
