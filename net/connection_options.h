#pragma once

#include "net/limits.h"

#include <cstddef>
#include <functional>
#include <memory>

namespace net {

class TcpConnection;

/// How a new connection is set up on its worker.
struct ConnectionOptions {
    /// Size of the connection's one receive buffer; it never grows.
    size_t maxRecvBufferSize = kDefaultRecvBufferSize;
    /// Runs on the worker once the connection exists, before any byte is read.
    std::function<void(const std::shared_ptr<TcpConnection>&)> established;
};

using ConnectionOption = std::function<void(ConnectionOptions&)>;

/// Factories for the connection options a listener passes on.
class AddSocketOption {
public:
    static ConnectionOption WithMaxRecvBufferSize(size_t size) {
        return [size](ConnectionOptions& options) { options.maxRecvBufferSize = size; };
    }
};

} // namespace net
