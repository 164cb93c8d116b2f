#include "net/connection_state.h"

namespace net {

namespace {
using State = ConnectionState::State;
using Event = ConnectionState::Event;
using Step = ConnectionState::Step;

constexpr unsigned kClose = ConnectionState::kClose;
constexpr unsigned kDropInput = ConnectionState::kDropInput;
constexpr unsigned kShutSending = ConnectionState::kShutSending;
constexpr unsigned kArmLinger = ConnectionState::kArmLinger;
constexpr unsigned kReadNextTurn = ConnectionState::kReadNextTurn;

constexpr Step kClosed{State::Closed, kClose};
/// Once the end is decided the linger limit bounds the rest; input is dropped, but still read, to
/// see the peer's end of stream.
constexpr Step kEnding{State::Ending, kDropInput | kArmLinger};
/// Nothing is left to send: the sending side is shut and the peer has the linger limit to close.
constexpr Step kLingering{State::Lingering, kDropInput | kShutSending | kArmLinger};

/// The peer will send nothing more: close once nothing is left to send.
Step peerEnded(bool queueEmpty) { return queueEmpty ? kClosed : Step{State::PeerDone, 0}; }

Step with(Step step, unsigned also) { return {step.state, step.actions | also}; }
} // namespace

Step ConnectionState::next(State state, Event event, bool queueEmpty) {
    if (state == State::Closed) {
        return {State::Closed, 0};
    }
    if (event == Event::Failed || event == Event::Deadline || event == Event::Aborted) {
        return kClosed;
    }
    const Step stay{state, 0};
    switch (state) {
    case State::Reading:
        switch (event) {
        case Event::Paused:
            return {State::Paused, 0};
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
        case Event::Resumed:
            return {State::Reading, kReadNextTurn};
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
        case Event::Drained:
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

} // namespace net
