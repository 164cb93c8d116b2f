#pragma once

#include "net/memory/memory_account.h"
#include "net/stream/file_handle.h"
#include "net/stream/output_gate.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace net {

class EventLoop;

/// What a protocol session needs from the connection under it: an ordered output queue, the
/// high-water mark, the account of what it holds, the end of the connection, a deadline.
/// TcpConnection is the real one; tests put a fake in its place.
class Transport {
public:
    /// Runs once the last byte of a queued piece was handed to the socket; never when the
    /// connection closes first.
    using Completion = std::function<void()>;
    using Duration = std::chrono::steady_clock::duration;
    /// What the protocol knows of the peer's input as it asks the end.
    enum class Rest {
        MayFollow, ///< the peer may still send: a message not taken whole, or bytes behind it
        None,      ///< a whole message was taken, with nothing behind it in what was offered
    };

    virtual ~Transport() = default;

    /// Queues a copy of the bytes behind what is queued.
    virtual void write(const char* data, size_t length, Completion done = nullptr) = 0;
    /// Queues the bytes without a copy.
    virtual void write(std::string&& bytes, Completion done = nullptr) = 0;
    /// Queues a shared buffer without a copy; it must not change until written.
    virtual void write(std::shared_ptr<const std::string> bytes, Completion done = nullptr) = 0;
    /// Queues the first `size` bytes of an open file, sent from the file itself.
    virtual void writeFile(std::shared_ptr<const FileHandle> file, uint64_t size,
                           Completion done = nullptr) = 0;
    /// Nothing queued after this is written until `gate` opens (output that must wait on
    /// something else: its message's trace lines).
    virtual void writeGate(const std::shared_ptr<OutputGate>& gate) = 0;

    /// True while unsent output is above the high-water mark: take no more requests until it
    /// drains (the rest of the input is offered again then).
    virtual bool writeBlocked() const = 0;
    /// Ends the connection without losing a byte: once everything queued is written the sending
    /// side is shut, and what the peer still sends is read and dropped until it closes its side
    /// or the linger limit passes. Nothing more reaches the protocol. With Rest::None, and no
    /// byte of the peer's unread, the connection closes once everything is written instead.
    virtual void endAfterWrites(Rest rest) = 0;
    /// Closes at once; what is queued is dropped.
    virtual void abort() = 0;
    /// Input flows again after the protocol asked to pause it; what is buffered comes first.
    virtual void resumeInput() = 0;
    /// What the connection holds for its client; the protocol's holders charge it.
    virtual MemoryAccount& account() = 0;
    /// After the protocol paused because the account refused it storage: input flows again
    /// (resumeInput) once the budget has room for what was refused.
    virtual void awaitRoom() = 0;
    virtual bool isOpen() const = 0;

    /// Closes the connection if it is still open `timeout` from now; replaces any earlier
    /// deadline. A write that waits on a peer that keeps reading extends it.
    virtual void setTimeout(Duration timeout) = 0;
    virtual void clearTimeout() = 0;
    /// Whether nothing is in progress on the connection (between requests): out of descriptors,
    /// the loop closes idle connections, those idle longest first, to take new ones.
    virtual void setIdle(bool idle) = 0;

    /// Storage for building output before it is written (a response's head), shared with the
    /// other connections of the thread: valid until the next call.
    virtual std::string& scratch() = 0;

    /// The peer's address and port, for diagnostics.
    virtual std::string peerName() const = 0;

    /// The loop the connection lives on, or nullptr where there is none (a test's fake).
    virtual EventLoop* loop() const = 0;
};

} // namespace net
