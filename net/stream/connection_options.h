#pragma once

#include "net/limits.h"
#include "net/memory/memory_budget.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace net {

class TcpConnection;

/// How a listener's connections are set up and bounded; shared, not copied, by all of them.
struct ConnectionOptions {
    using Duration = std::chrono::steady_clock::duration;

    /// Size of the connection's one receive buffer; it never grows.
    size_t maxRecvBufferSize = kRecvBufferSize;
    Duration headerTimeout = kHeaderTimeout;
    Duration idleTimeout = kIdleTimeout;
    Duration lingerTimeout = kLingerTimeout;
    size_t writeHighWater = kWriteHighWater;
    size_t maxWebSocketMessage = kMaxWebSocketMessage;
    /// What the connections hold beyond their floors: the process's own, or a test's.
    std::shared_ptr<MemoryBudget> memoryBudget{std::shared_ptr<MemoryBudget>(),
                                               &MemoryBudget::process()};
    size_t memoryFloor = kMemoryFloor;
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
    /// The header, idle and linger limits; tests make them short.
    static ConnectionOption WithTimeouts(ConnectionOptions::Duration header,
                                         ConnectionOptions::Duration idle,
                                         ConnectionOptions::Duration linger) {
        return [=](ConnectionOptions& options) {
            options.headerTimeout = header;
            options.idleTimeout = idle;
            options.lingerTimeout = linger;
        };
    }
    static ConnectionOption WithWriteHighWater(size_t bytes) {
        return [bytes](ConnectionOptions& options) { options.writeHighWater = bytes; };
    }
    static ConnectionOption WithMaxWebSocketMessage(size_t bytes) {
        return [bytes](ConnectionOptions& options) { options.maxWebSocketMessage = bytes; };
    }
    /// A budget of the listener's own in place of the process's.
    static ConnectionOption WithMemoryBudget(size_t bytes, size_t floor = kMemoryFloor) {
        return [bytes, floor](ConnectionOptions& options) {
            options.memoryBudget = std::make_shared<MemoryBudget>(bytes);
            options.memoryFloor = floor;
        };
    }
};

} // namespace net
