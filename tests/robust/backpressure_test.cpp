// A client that pipelines requests and never reads must not make a connection queue more than
// the high-water mark plus one response; once it reads, every request is still answered.

#include "net/http_session.h"
#include "net/http_session_handlers.h"
#include "net/limits.h"
#include "net/tcp_connection.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;

constexpr size_t kResponseSize = 1024 * 1024;
constexpr int kRequests = 24;
// Small socket buffers, so that the kernel absorbs far less than one response.
constexpr int kSocketBuffer = 64 * 1024;

class PipelinedClient : public ::testing::Test {
protected:
    void SetUp() override {
        asio::ip::tcp::acceptor acceptor(mLoop, {asio::ip::address_v4::loopback(), 0});
        mClient = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(mClient, 0);
        ::setsockopt(mClient, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(acceptor.local_endpoint().port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(mClient, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

        net::StreamSocket socket = acceptor.accept(mLoop);
        socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer));
        mConnection = std::make_shared<net::TcpConnection>(std::move(socket), 1024);
        auto session = std::make_shared<net::HttpSession>(mConnection, 1024);
        net::HttpSessionHandlers handlers;
        handlers.setHttpCallback([this](const net::HTTPParser&, const net::HttpSession::Ptr& from) {
            ++mAnswered;
            from->send(std::string(kResponseSize, 'r'));
        });
        session->setHandlers(handlers);
        mConnection->start(session);
    }

    void TearDown() override {
        mConnection->close();
        mLoop.run_for(10ms);
        ::close(mClient);
    }

    /// Reads what is there without waiting; returns the byte count.
    size_t drain() {
        char buffer[65536];
        size_t total = 0;
        pollfd entry{mClient, POLLIN, 0};
        while (::poll(&entry, 1, 0) > 0) {
            const ssize_t got = ::recv(mClient, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            total += static_cast<size_t>(got);
        }
        return total;
    }

    asio::io_context mLoop{1};
    int mClient = -1;
    net::TcpConnection::Ptr mConnection;
    int mAnswered = 0;
};

TEST_F(PipelinedClient, NeverReadingHoldsAtMostHighWaterPlusOneResponse) {
    std::string requests;
    for (int i = 0; i < kRequests; ++i) {
        requests += "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n";
    }
    // All of them fit in one read pass of the 1024-byte buffer.
    ASSERT_LE(requests.size(), 1024u);
    ASSERT_EQ(::send(mClient, requests.data(), requests.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(requests.size()));

    mLoop.run_for(300ms);

    EXPECT_LE(static_cast<size_t>(mAnswered) * kResponseSize, net::kWriteHighWater + kResponseSize);
    EXPECT_TRUE(mConnection->isWriteBlocked());
    EXPECT_TRUE(mConnection->isOpen());
}

TEST_F(PipelinedClient, RequestsLeftInTheBufferAreAnsweredOnceTheClientReads) {
    std::string requests;
    for (int i = 0; i < kRequests; ++i) {
        requests += "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n";
    }
    ASSERT_EQ(::send(mClient, requests.data(), requests.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(requests.size()));

    // The client sends nothing more: the server must go back to what it left in its buffer.
    size_t received = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received < kRequests * kResponseSize && std::chrono::steady_clock::now() < deadline) {
        mLoop.run_for(1ms);
        received += drain();
    }
    EXPECT_EQ(received, kRequests * kResponseSize);
    EXPECT_EQ(mAnswered, kRequests);
    EXPECT_FALSE(mConnection->isWriteBlocked());
}

} // namespace
