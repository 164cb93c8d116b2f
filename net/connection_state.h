#pragma once

#include <cstdint>

namespace net {

/// The life of a connection as one state, and the one function that moves it. The connection
/// raises an event for everything it meets (its input paused or resumed, the peer's end of
/// stream, its queue drained, an end asked, a cut file, a deadline, a failure) and does what the
/// step says; nothing else assigns its state. Once the end is asked, the connection runs a write
/// pass at the latest at the end of the turn, which raises Drained once nothing is left: so what
/// is sent in the same turn still goes out before the sending side is shut.
class ConnectionState {
public:
    enum class State : uint8_t {
        Reading,   ///< input goes to the protocol
        Paused,    ///< input waits: the queue is above its mark, or the protocol asked
        PeerDone,  ///< the peer ended its side: what is queued goes out, then the connection closes
        Ending,    ///< the end was asked: input is dropped, what is queued still goes out
        Lingering, ///< sending side shut; input dropped until the peer's end or the linger limit
        Closed,
    };

    enum class Event : uint8_t {
        Paused,
        Resumed,
        PeerEnded, ///< a read found the end of stream
        Drained,   ///< the output queue became empty
        EndAsked,
        OutputCut, ///< what was queued cannot all be sent (a file shrank): it was dropped
        Deadline,  ///< a time limit passed with no progress
        Failed,    ///< a read or write failed
        Aborted,   ///< closed at once by its owner, or by the loop that goes
    };

    /// What the connection does on a step, in this order.
    enum Action : unsigned {
        kNone = 0,
        kDropInput = 1u << 0,    ///< forget the unconsumed bytes it holds
        kShutSending = 1u << 1,  ///< half-close: the peer reads the end after what was sent
        kArmLinger = 1u << 2,    ///< the deadline becomes the linger limit
        kReadNextTurn = 1u << 3, ///< input flows again: read (what is buffered first) next turn
        kClose = 1u << 4,
    };

    struct Step {
        State state;
        unsigned actions;
    };

    /// The step from `state` on `event`; `queueEmpty` says whether anything is left to send.
    static Step next(State state, Event event, bool queueEmpty);

    /// Whether bytes are read from the socket in `state`, and whether they reach the protocol.
    static bool reads(State state) {
        return state == State::Reading || state == State::Ending || state == State::Lingering;
    }
    static bool delivers(State state) { return state == State::Reading; }
    /// Whether the protocol's time limits apply: once the end is decided the linger limit does.
    static bool protocolTimed(State state) {
        return state == State::Reading || state == State::Paused || state == State::PeerDone;
    }
};

} // namespace net
