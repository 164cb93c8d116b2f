#pragma once

#include <cstdint>

namespace net {

/// The life of a connection as one status, and the one function that moves it. The connection
/// raises an event for everything it meets (a reason for input to wait or its end, a read pass
/// begun or ended, the peer's end of stream, its queue drained, an end asked, a cut file, a
/// deadline, a failure) and does what the step says; nothing else changes its status. Once the
/// end is asked, the connection asks for a write once what is being handled returns, which
/// raises Drained once nothing is left: so what is sent meanwhile still goes out before the
/// sending side is shut. An end asked when the peer can have nothing more on its way closes
/// then, as nginx does; any other lingers, so bytes the peer still sends cannot make the close
/// a reset that takes the end of the response with it.
class ConnectionState {
public:
    enum class State : uint8_t {
        Reading,   ///< input goes to the protocol
        Paused,    ///< input waits for as long as a reason holds (see Waits)
        PeerDone,  ///< the peer ended its side: what is queued goes out, then the connection closes
        Ending,    ///< the end was asked: input is dropped, what is queued still goes out
        Lingering, ///< sending side shut; input dropped until the peer's end or the linger limit
        Closed,
    };

    /// Why input waits; any one of them pauses it.
    enum Waits : uint8_t {
        kNoWait = 0,
        /// Output passed the high-water mark: until the queue has drained whole, not only below
        /// the mark, so a client that reads slowly does not toggle it at every write.
        kForQueue = 1u << 0,
        kForProtocol = 1u << 1, ///< the protocol asked, until it resumes
        /// Output passed the connection's floor while the memory budget was past its limit:
        /// until the queue has drained whole, as for the high-water mark.
        kForMemory = 1u << 2,
    };

    enum class Event : uint8_t {
        QueueFull,   ///< unsent output passed the high-water mark
        MemoryShort, ///< output took the connection past its floor with the budget past its limit
        ProtocolPaused,  ///< the protocol takes nothing more for now
        ProtocolResumed, ///< the protocol takes input again
        PassBegan, ///< input is being handed to the protocol: what it asks waits for PassEnded
        PassEnded,
        PeerClosing, ///< the peer shut its side: its end of stream shows after the bytes waiting
        PeerEnded,   ///< a read found the end of stream
        Drained,     ///< the output queue became empty
        EndAsked,    ///< the peer may still send: it gets the linger limit to close its side
        /// The end asked after a whole message with nothing behind it, the socket emptied by
        /// the last read: once the queue drains the connection closes without lingering.
        QuietEndAsked,
        InputShowed, ///< input came after a quiet end was asked: that end lingers too
        OutputCut,   ///< what was queued cannot all be sent (a file shrank): it was dropped
        Deadline,    ///< a time limit passed with no progress
        Failed,      ///< a read or write failed
        Aborted,     ///< closed at once by its owner, or by the loop that goes
    };

    /// What the connection does on a step, in this order.
    enum Action : unsigned {
        kNone = 0,
        kDropInput = 1u << 0,    ///< forget the unconsumed bytes it holds
        kShutSending = 1u << 1,  ///< half-close: the peer reads the end after what was sent
        kArmLinger = 1u << 2,    ///< the deadline becomes the linger limit
        kReadNextTurn = 1u << 3, ///< input flows again: read (what is buffered first) later
        kClose = 1u << 4,
    };

    /// Everything the step function reads and writes.
    struct Status {
        State state = State::Reading;
        uint8_t waits = kNoWait;
        bool inPass = false;
        /// Asked while the protocol handled input, done when the pass ends.
        bool endAsked = false;
        bool abortAsked = false;
        bool peerClosing = false;
        /// The end asked was quiet, and no input showed since.
        bool quiet = false;

        bool operator==(const Status&) const = default;
    };

    struct Step {
        Status status;
        unsigned actions;
    };

    /// The step from `status` on `event`; `queueEmpty` says whether anything is left to send.
    static Step next(Status status, Event event, bool queueEmpty);

    /// Whether bytes are read from the socket in `state`, and whether they reach the protocol.
    static bool reads(State state) {
        return state == State::Reading || state == State::Ending || state == State::Lingering;
    }
    static bool delivers(const Status& status) {
        return status.state == State::Reading && !status.endAsked && !status.abortAsked;
    }
    /// Whether a read pass goes on: input is dropped once the end is decided, and waits while
    /// any reason holds.
    static bool takesInput(const Status& status) {
        return !status.abortAsked &&
               (status.state != State::Reading || (status.waits == kNoWait && !status.endAsked));
    }
    /// Whether output is still queued in `state`: once the sending side is shut it has nowhere
    /// to go.
    static bool queuesOutput(State state) {
        return state != State::Lingering && state != State::Closed;
    }
    /// Whether the protocol's time limits apply: once the end is decided the linger limit does.
    static bool protocolTimed(State state) {
        return state == State::Reading || state == State::Paused || state == State::PeerDone;
    }
};

} // namespace net
