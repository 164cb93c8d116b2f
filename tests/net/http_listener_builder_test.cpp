#include "net/http_listener_builder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <utility>

namespace {

using namespace std::chrono_literals;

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

    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(listener.boundPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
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

} // namespace
