#include "net/http/http_listener_builder.h"

#include "support/requests.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

int connectTo(int port) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        return -1;
    }
    return client;
}

TEST(HttpListener, AcceptedSocketsComeWithNoDelayFromTheirListener) {
    auto service = net::TcpService::Create();
    service->startWorkerThread(2);
    // What the first accepted socket had before anything asked, and the answer to asking.
    std::promise<std::pair<int, bool>> seen;
    std::atomic<bool> first{true};
    net::HttpListenerBuilder listener;
    listener.configureService(service)
        .configureSocketOptions({[&](net::TcpSocket& socket) {
            int value = 0;
            socklen_t length = sizeof value;
            ::getsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &value, &length);
            const bool asked = socket.setNodelay();
            if (first.exchange(false)) {
                seen.set_value({value, asked});
            }
        }})
        .configureListen(
            [](net::BuildListenConfig& config) { config.setAddr(false, "127.0.0.1", 0); });
    listener.asyncRun();

    const int client = connectTo(listener.boundPort());
    ASSERT_GE(client, 0);
    const std::string request = test::get("/");
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const auto [value, asked] = future.get();
    // Asking costs no system call only because the kernel copies the listener's no-delay to
    // each socket it accepts; were it not so, short answers would wait on Nagle's algorithm.
    EXPECT_NE(value, 0);
    EXPECT_TRUE(asked);
    ::close(client);
}

TEST(HttpListener, ConnectionsThatComeOneAtATimeAreSpreadOverTheWorkers) {
    // Long-lived connections made one by one (browsers, WebSocket clients) while every worker
    // idles: were they all taken by the same worker, that one would later serve them all.
    constexpr int kWorkers = 4;
    constexpr int kConnections = 40;
    auto service = net::TcpService::Create();
    service->startWorkerThread(kWorkers);
    std::mutex lock;
    std::condition_variable entered;
    std::map<std::thread::id, int> perWorker;
    int count = 0;
    net::HttpListenerBuilder listener;
    listener.configureService(service)
        .configureListen(
            [](net::BuildListenConfig& config) { config.setAddr(false, "127.0.0.1", 0); })
        .configureEnterCallback([&](const net::HttpSession::Ptr&, net::HttpSessionHandlers&) {
            const std::lock_guard<std::mutex> guard(lock);
            ++perWorker[std::this_thread::get_id()];
            ++count;
            entered.notify_all();
        });
    listener.asyncRun();

    std::vector<int> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(connectTo(listener.boundPort()));
        ASSERT_GE(clients.back(), 0);
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(entered.wait_for(guard, 5s, [&] { return count == i + 1; }));
        guard.unlock();
        // Each worker back to waiting before the next one comes.
        std::this_thread::sleep_for(2ms);
    }
    const std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(perWorker.size(), static_cast<size_t>(kWorkers));
    for (const auto& [worker, taken] : perWorker) {
        EXPECT_GE(taken, kConnections / kWorkers / 2) << "connections per worker uneven";
    }
    for (const int client : clients) {
        ::close(client);
    }
}

// A new connection is read at once, before it waits on the loop: a client that connects and
// sends nothing is still watched, and ended by the idle limit.
TEST(HttpListener, AClientThatSendsNothingIsStillTakenAndEndedByTheIdleLimit) {
    auto service = net::TcpService::Create();
    service->startWorkerThread(1);
    std::atomic<int> entered{0};
    net::HttpListenerBuilder listener;
    listener.configureService(service)
        .configureConnectionOptions({net::AddSocketOption::WithTimeouts(100ms, 100ms, 100ms)})
        .configureListen(
            [](net::BuildListenConfig& config) { config.setAddr(false, "127.0.0.1", 0); })
        .configureEnterCallback(
            [&](const net::HttpSession::Ptr&, net::HttpSessionHandlers&) { ++entered; });
    listener.asyncRun();

    const int client = connectTo(listener.boundPort());
    ASSERT_GE(client, 0);
    // Far beyond the idle limit.
    const timeval patience{30, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char byte = 0;
    EXPECT_EQ(::recv(client, &byte, 1, 0), 0) << "ended by the server, not left open";
    EXPECT_EQ(entered.load(), 1);
    ::close(client);
}

} // namespace
