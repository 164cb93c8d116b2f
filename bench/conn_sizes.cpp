// Prints, as JSON, the sizes of what one connection of ours allocates in user space, for the
// breakdown beside the measured bytes per idle keep-alive connection.
#include "net/http_session.h"
#include "net/tcp_connection.h"

#include <asio/detail/epoll_reactor.hpp>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace {
// Layout of a queued send chunk (private to the connection): two buffers and a completion.
struct ChunkLayout {
    std::string owned;
    std::shared_ptr<const std::string> shared;
    std::function<void()> done;
};

// What make_shared puts around the object: two counts and a vtable pointer.
template <typename T>
constexpr size_t withControlBlock() {
    return sizeof(T) + 2 * sizeof(int) + sizeof(void*);
}
} // namespace

int main() {
    std::printf("{\"TcpConnection\": %zu, \"TcpConnection_shared\": %zu, \"HttpSession\": %zu, "
                "\"HttpSession_shared\": %zu, \"HTTPParser\": %zu, \"WebSocketReader\": %zu, "
                "\"StreamSocket\": %zu, \"reactor_descriptor_state\": %zu, \"send_chunk\": %zu, "
                "\"std_string\": %zu, \"header_pair\": %zu}\n",
                sizeof(net::TcpConnection), withControlBlock<net::TcpConnection>(),
                sizeof(net::HttpSession), withControlBlock<net::HttpSession>(),
                sizeof(net::HTTPParser), sizeof(net::WebSocketReader), sizeof(net::StreamSocket),
                sizeof(asio::detail::epoll_reactor::descriptor_state), sizeof(ChunkLayout),
                sizeof(std::string), sizeof(std::pair<std::string, std::string>));
    return 0;
}
