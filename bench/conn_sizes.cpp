// Prints, as JSON, the sizes of what one connection of ours allocates in user space, for the
// breakdown beside the measured bytes per idle keep-alive connection.
#include "net/http/http_session.h"
#include "net/stream/tcp_connection.h"

#include <cstdio>
#include <memory>
#include <string>

namespace {
// What a separate shared_ptr control block takes (two counts, a vtable pointer, the pointer).
constexpr size_t kControlBlock = 2 * sizeof(int) + 2 * sizeof(void*);
} // namespace

int main() {
    std::printf("{\"TcpConnection\": %zu, \"control_block\": %zu, \"HttpSession\": %zu, "
                "\"HTTPParser\": %zu, \"WebSocketReader\": %zu, \"loop_slot\": %zu, "
                "\"std_string\": %zu}\n",
                sizeof(net::TcpConnection), kControlBlock, sizeof(net::HttpSession),
                sizeof(net::HTTPParser), sizeof(net::WebSocketReader),
                sizeof(std::shared_ptr<net::TcpConnection>), sizeof(std::string));
    return 0;
}
