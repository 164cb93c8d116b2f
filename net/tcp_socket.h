#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace net {

/// A TCP socket bound to one worker's loop; the concrete executor spares a type-erased call on
/// every operation.
using StreamSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

/// An accepted socket as socket options see it, before its connection is set up.
class TcpSocket {
public:
    explicit TcpSocket(StreamSocket& socket) : mSocket(socket) {}

    /// Turns on TCP_NODELAY so that short writes leave at once.
    bool setNodelay() {
        asio::error_code ec;
        mSocket.set_option(asio::ip::tcp::no_delay(true), ec);
        return !ec;
    }

private:
    StreamSocket& mSocket;
};

} // namespace net
