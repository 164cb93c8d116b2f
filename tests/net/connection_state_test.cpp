#include "net/connection_state.h"

#include <gtest/gtest.h>

namespace {

using net::ConnectionState;
using State = ConnectionState::State;
using Event = ConnectionState::Event;

constexpr unsigned kDrop = ConnectionState::kDropInput;
constexpr unsigned kShut = ConnectionState::kShutSending;
constexpr unsigned kLinger = ConnectionState::kArmLinger;
constexpr unsigned kRead = ConnectionState::kReadNextTurn;
constexpr unsigned kClose = ConnectionState::kClose;

const char* name(State state) {
    switch (state) {
    case State::Reading:
        return "Reading";
    case State::Paused:
        return "Paused";
    case State::PeerDone:
        return "PeerDone";
    case State::Ending:
        return "Ending";
    case State::Lingering:
        return "Lingering";
    case State::Closed:
        return "Closed";
    }
    return "?";
}

struct Row {
    State from;
    Event event;
    bool queueEmpty;
    State to;
    unsigned actions;
};

// The whole life of a connection, as a protocol text would give it.
const Row kRows[] = {
    // Input paused and resumed; a queue that drains while reading changes nothing.
    {State::Reading, Event::Paused, false, State::Paused, 0},
    {State::Paused, Event::Resumed, false, State::Reading, kRead},
    {State::Reading, Event::Resumed, true, State::Reading, 0},
    {State::Reading, Event::Drained, true, State::Reading, 0},
    {State::Paused, Event::Drained, true, State::Paused, 0},
    // The peer ends its side: what is queued goes out first.
    {State::Reading, Event::PeerEnded, true, State::Closed, kClose},
    {State::Reading, Event::PeerEnded, false, State::PeerDone, 0},
    {State::Paused, Event::PeerEnded, false, State::PeerDone, 0},
    {State::PeerDone, Event::Drained, true, State::Closed, kClose},
    {State::PeerDone, Event::EndAsked, false, State::PeerDone, 0},
    {State::PeerDone, Event::Paused, false, State::PeerDone, 0},
    // The end asked: input dropped, the linger limit bounds the rest, the sending side is shut
    // once nothing is left; a paused connection reads again, to drop and see the end of stream.
    {State::Reading, Event::EndAsked, false, State::Ending, kDrop | kLinger},
    {State::Reading, Event::EndAsked, true, State::Ending, kDrop | kLinger},
    {State::Paused, Event::EndAsked, false, State::Ending, kDrop | kLinger | kRead},
    {State::Ending, Event::Drained, true, State::Lingering, kDrop | kShut | kLinger},
    {State::Ending, Event::Paused, false, State::Ending, 0},
    {State::Ending, Event::EndAsked, false, State::Ending, 0},
    {State::Ending, Event::PeerEnded, false, State::PeerDone, 0},
    {State::Ending, Event::PeerEnded, true, State::Closed, kClose},
    {State::Lingering, Event::PeerEnded, true, State::Closed, kClose},
    {State::Lingering, Event::EndAsked, true, State::Lingering, 0},
    {State::Lingering, Event::Drained, true, State::Lingering, 0},
    // A file that shrank: nothing more can be sent as promised, so the sending side is shut now.
    {State::Reading, Event::OutputCut, true, State::Lingering, kDrop | kShut | kLinger},
    {State::Paused, Event::OutputCut, true, State::Lingering, kDrop | kShut | kLinger | kRead},
    {State::Ending, Event::OutputCut, true, State::Lingering, kDrop | kShut | kLinger},
    {State::PeerDone, Event::OutputCut, true, State::Closed, kClose},
    // Time limits, failures and aborts close from anywhere, once.
    {State::Reading, Event::Deadline, true, State::Closed, kClose},
    {State::Paused, Event::Deadline, false, State::Closed, kClose},
    {State::Ending, Event::Deadline, false, State::Closed, kClose},
    {State::Lingering, Event::Deadline, true, State::Closed, kClose},
    {State::PeerDone, Event::Failed, false, State::Closed, kClose},
    {State::Reading, Event::Aborted, false, State::Closed, kClose},
    {State::Closed, Event::Failed, true, State::Closed, 0},
    {State::Closed, Event::PeerEnded, true, State::Closed, 0},
    {State::Closed, Event::Resumed, true, State::Closed, 0},
};

TEST(ConnectionStateTest, EveryStepFollowsTheTable) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(::testing::Message()
                     << name(row.from) << " + event " << static_cast<int>(row.event)
                     << (row.queueEmpty ? ", queue empty" : ", queued"));
        const auto step = ConnectionState::next(row.from, row.event, row.queueEmpty);
        EXPECT_STREQ(name(step.state), name(row.to));
        EXPECT_EQ(step.actions, row.actions);
    }
}

} // namespace
