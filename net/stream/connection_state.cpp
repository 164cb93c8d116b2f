#include "net/stream/connection_state.h"

namespace net {

namespace {
using State = ConnectionState::State;
using Event = ConnectionState::Event;
using Status = ConnectionState::Status;
using Step = ConnectionState::Step;

constexpr unsigned kClose = ConnectionState::kClose;
constexpr unsigned kDropInput = ConnectionState::kDropInput;
constexpr unsigned kShutSending = ConnectionState::kShutSending;
constexpr unsigned kArmLinger = ConnectionState::kArmLinger;
constexpr unsigned kReadNextTurn = ConnectionState::kReadNextTurn;

/// Where the life moves on an event, and what that takes; the reasons to wait are applied after.
struct Move {
    State state;
    unsigned actions;
};

constexpr Move kClosed{State::Closed, kClose};
/// Once the end is decided the linger limit bounds the rest; input is dropped, but still read, to
/// see the peer's end of stream.
constexpr Move kEnding{State::Ending, kDropInput | kArmLinger};
/// Nothing is left to send: the sending side is shut and the peer has the linger limit to close.
constexpr Move kLingering{State::Lingering, kDropInput | kShutSending | kArmLinger};

/// The peer will send nothing more: close once nothing is left to send.
Move peerEnded(bool queueEmpty) { return queueEmpty ? kClosed : Move{State::PeerDone, 0}; }

Move with(Move move, unsigned also) { return {move.state, move.actions | also}; }

/// The move of the life itself on `event`.
Move move(State state, Event event, bool queueEmpty, bool quiet) {
    if (event == Event::Failed || event == Event::Deadline || event == Event::Aborted) {
        return kClosed;
    }
    const Move stay{state, 0};
    switch (state) {
    case State::Reading:
        switch (event) {
        case Event::PeerEnded:
            return peerEnded(queueEmpty);
        case Event::EndAsked:
            return kEnding;
        case Event::OutputCut:
            return kLingering;
        default:
            return stay;
        }
    case State::Paused:
        switch (event) {
        case Event::PeerEnded:
            return peerEnded(queueEmpty);
        // Input flows again, to be dropped: the peer's end of stream may be waiting behind it.
        case Event::EndAsked:
            return with(kEnding, kReadNextTurn);
        case Event::OutputCut:
            return with(kLingering, kReadNextTurn);
        default:
            return stay;
        }
    case State::PeerDone:
        return event == Event::Drained || event == Event::OutputCut ? kClosed : stay;
    case State::Ending:
        switch (event) {
        case Event::PeerEnded:
            return peerEnded(queueEmpty);
        // After a quiet end no input is on its way that a close would answer with a reset.
        case Event::Drained:
            return quiet ? kClosed : kLingering;
        case Event::OutputCut:
            return kLingering;
        default:
            return stay;
        }
    case State::Lingering:
        return event == Event::PeerEnded ? kClosed : stay;
    case State::Closed:
        break;
    }
    return {State::Closed, 0};
}

/// Moves `status` by `event`, then pauses or resumes input as the reasons say; inside a pass the
/// pass itself stops taking input, and the pause waits for its end.
Step stepOf(Status status, Event event, bool queueEmpty) {
    const Move moved = move(status.state, event, queueEmpty, status.quiet);
    if (moved.state == State::Closed) {
        return {Status{.state = State::Closed}, moved.actions};
    }
    status.state = moved.state;
    // Quiet bears only on how an end that drains closes.
    status.quiet =
        status.quiet && moved.state != State::Lingering && moved.state != State::PeerDone;
    unsigned actions = moved.actions;
    if (!status.inPass) {
        if (status.state == State::Reading && status.waits != ConnectionState::kNoWait) {
            status.state = State::Paused;
        } else if (status.state == State::Paused && status.waits == ConnectionState::kNoWait) {
            status.state = State::Reading;
            actions |= kReadNextTurn;
        }
    }
    return {status, actions};
}
} // namespace

Step ConnectionState::next(Status status, Event event, bool queueEmpty) {
    if (status.state == State::Closed) {
        return {status, 0};
    }
    if (event == Event::EndAsked || event == Event::QuietEndAsked) {
        // Quiet only as the first end: one asked before may have input behind it.
        status.quiet = event == Event::QuietEndAsked && !status.endAsked &&
                       (status.state == State::Reading || status.state == State::Paused);
        event = Event::EndAsked;
    }
    switch (event) {
    case Event::QueueFull:
        status.waits |= kForQueue;
        break;
    case Event::ProtocolPaused:
        status.waits |= kForProtocol;
        break;
    case Event::ProtocolResumed:
        status.waits &= ~kForProtocol;
        break;
    case Event::MemoryShort:
        status.waits |= kForMemory;
        break;
    case Event::Drained:
        status.waits &= ~(kForQueue | kForMemory);
        break;
    case Event::PassBegan:
        status.inPass = true;
        return {status, 0};
    case Event::PeerClosing:
        status.peerClosing = true;
        return {status, 0};
    case Event::InputShowed:
        status.quiet = false;
        return {status, 0};
    case Event::EndAsked:
    case Event::Aborted:
        if (status.inPass) {
            (event == Event::EndAsked ? status.endAsked : status.abortAsked) = true;
            return {status, 0};
        }
        break;
    case Event::PassEnded: {
        status.inPass = false;
        const bool end = status.endAsked;
        status.endAsked = false;
        if (status.abortAsked) {
            return stepOf(status, Event::Aborted, queueEmpty);
        }
        // With no end asked, only the reasons to wait apply.
        return stepOf(status, end ? Event::EndAsked : Event::PassEnded, queueEmpty);
    }
    default:
        break;
    }
    return stepOf(status, event, queueEmpty);
}

} // namespace net
