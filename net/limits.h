#pragma once

#include <chrono>
#include <cstddef>

namespace net {

/// Pending connections the kernel queues for the listener before refusing new ones.
inline constexpr int kListenBacklog = 512;

/// How long the listener rests after a failed accept (usually: out of descriptors) before it
/// tries again. Short enough to recover at once, long enough to cost nothing while saturated.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

/// A request's headers must arrive within this time of its first byte; a client that trickles
/// them is closed.
inline constexpr std::chrono::seconds kHeaderTimeout{60};

/// A keep-alive connection with no request in progress is closed after this long. Also bounds
/// the pause between two reads of a request body.
inline constexpr std::chrono::seconds kIdleTimeout{60};

/// After the server shut its sending side, the client has this long to close its own.
inline constexpr std::chrono::seconds kHalfCloseTimeout{10};

/// Unsent output above this stops reading from the connection until the queue drains, so a
/// client that never reads cannot make the server hold more than this plus one response.
inline constexpr size_t kWriteHighWater = 1024 * 1024;

/// After a large response's buffer is freed, memory goes back to the system this much later, once
/// for all the buffers freed meanwhile.
inline constexpr std::chrono::seconds kMemoryTrimDelay{1};

/// Read passes one readiness event may take before the responses they produced leave: batches
/// pipelined requests into one write, and bounds how long one busy client holds its worker.
inline constexpr size_t kMaxReadPasses = 32;

/// Buffers gathered into one write system call.
inline constexpr size_t kMaxGatheredBuffers = 64;

/// A parser keeps up to this much of a message's storage for the next one; a larger head's memory
/// is given back once it has been answered, so an idle connection holds little.
inline constexpr size_t kRetainedParserBytes = 4096;

/// Fragments of one WebSocket message are joined up to this size; the fragment that would pass it
/// is refused with close status 1009, as a frame too large for the receive buffer is. Bounds the
/// memory one client can make the server hold for a message.
inline constexpr size_t kMaxWebSocketMessage = 16 * 1024 * 1024;

/// A joined message's buffer is kept up to this capacity for the next message, and given back
/// when larger.
inline constexpr size_t kRetainedMessageBytes = 64 * 1024;

/// Received bytes a connection buffers when the listener is not told otherwise.
inline constexpr size_t kDefaultRecvBufferSize = 1024;

} // namespace net
