#include "net/stream/connection_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

using Status = ConnectionState::Status;
constexpr uint8_t kQueue = ConnectionState::kForQueue;
constexpr uint8_t kProtocol = ConnectionState::kForProtocol;
constexpr uint8_t kMemory = ConnectionState::kForMemory;

Status at(State state, uint8_t waits = ConnectionState::kNoWait) {
    return {.state = state, .waits = waits};
}
/// Inside a read pass, with what was asked during it.
Status pass(State state, uint8_t waits = ConnectionState::kNoWait, bool end = false,
            bool abort = false) {
    return {.state = state, .waits = waits, .inPass = true, .endAsked = end, .abortAsked = abort};
}
const Status kClosed = at(State::Closed);

std::string describe(const Status& status) {
    std::string text = name(status.state);
    text += " waits " + std::to_string(status.waits);
    text += status.inPass ? " in pass" : "";
    text += status.endAsked ? " end asked" : "";
    text += status.abortAsked ? " abort asked" : "";
    text += status.peerClosing ? " peer closing" : "";
    return text;
}

struct Row {
    Status from;
    Event event;
    bool queueEmpty;
    Status to;
    unsigned actions;
};

// The whole life of a connection, as a protocol text would give it.
const Row kRows[] = {
    // Each reason to wait pauses input, and input flows again once none holds; a queue that
    // drains while reading changes nothing.
    {at(State::Reading), Event::QueueFull, false, at(State::Paused, kQueue), 0},
    {at(State::Reading), Event::ProtocolPaused, false, at(State::Paused, kProtocol), 0},
    {at(State::Paused, kQueue | kProtocol), Event::Drained, true, at(State::Paused, kProtocol), 0},
    {at(State::Paused, kQueue | kProtocol), Event::ProtocolResumed, false,
     at(State::Paused, kQueue), 0},
    {at(State::Paused, kQueue), Event::Drained, true, at(State::Reading), kRead},
    {at(State::Paused, kProtocol), Event::ProtocolResumed, false, at(State::Reading), kRead},
    {at(State::Paused, kQueue), Event::QueueFull, false, at(State::Paused, kQueue), 0},
    // Output past the floor with the budget spent waits, like the high-water mark, for the
    // queue to drain whole.
    {at(State::Reading), Event::MemoryShort, false, at(State::Paused, kMemory), 0},
    {at(State::Paused, kMemory | kProtocol), Event::Drained, true, at(State::Paused, kProtocol), 0},
    {at(State::Paused, kMemory | kQueue), Event::Drained, true, at(State::Reading), kRead},
    {pass(State::Reading), Event::MemoryShort, false, pass(State::Reading, kMemory), 0},
    {at(State::Reading), Event::ProtocolResumed, true, at(State::Reading), 0},
    {at(State::Reading), Event::Drained, true, at(State::Reading), 0},
    // Once the end is decided input is read to be dropped, whatever waits.
    {at(State::Ending), Event::QueueFull, false, at(State::Ending, kQueue), 0},
    {at(State::Ending, kQueue), Event::Drained, true, at(State::Lingering),
     kDrop | kShut | kLinger},
    // Inside a read pass what the protocol asks is kept, and done when the pass ends.
    {at(State::Reading), Event::PassBegan, true, pass(State::Reading), 0},
    {pass(State::Reading), Event::QueueFull, false, pass(State::Reading, kQueue), 0},
    {pass(State::Reading), Event::ProtocolPaused, false, pass(State::Reading, kProtocol), 0},
    {pass(State::Reading, kProtocol), Event::ProtocolResumed, true, pass(State::Reading), 0},
    {pass(State::Reading, kProtocol), Event::PassEnded, true, at(State::Paused, kProtocol), 0},
    {pass(State::Reading), Event::PassEnded, true, at(State::Reading), 0},
    {pass(State::Reading), Event::EndAsked, false, pass(State::Reading, 0, true), 0},
    {pass(State::Reading, 0, true), Event::PassEnded, false, at(State::Ending), kDrop | kLinger},
    {pass(State::Reading, kQueue, true), Event::PassEnded, false, at(State::Ending, kQueue),
     kDrop | kLinger},
    {pass(State::Reading), Event::Aborted, false, pass(State::Reading, 0, false, true), 0},
    {pass(State::Reading, 0, true, true), Event::PassEnded, false, kClosed, kClose},
    {pass(State::Reading), Event::Failed, false, kClosed, kClose},
    {pass(State::Lingering), Event::PassEnded, true, at(State::Lingering), 0},
    {at(State::Reading),
     Event::PeerClosing,
     true,
     {.state = State::Reading, .peerClosing = true},
     0},
    // The peer ends its side: what is queued goes out first.
    {at(State::Reading), Event::PeerEnded, true, kClosed, kClose},
    {at(State::Reading), Event::PeerEnded, false, at(State::PeerDone), 0},
    {at(State::Paused, kQueue), Event::PeerEnded, false, at(State::PeerDone, kQueue), 0},
    {at(State::PeerDone), Event::Drained, true, kClosed, kClose},
    {at(State::PeerDone), Event::EndAsked, false, at(State::PeerDone), 0},
    {at(State::PeerDone), Event::ProtocolPaused, false, at(State::PeerDone, kProtocol), 0},
    // The end asked: input dropped, the linger limit bounds the rest, the sending side is shut
    // once nothing is left; a paused connection reads again, to drop and see the end of stream.
    {at(State::Reading), Event::EndAsked, false, at(State::Ending), kDrop | kLinger},
    {at(State::Reading), Event::EndAsked, true, at(State::Ending), kDrop | kLinger},
    {at(State::Paused, kProtocol), Event::EndAsked, false, at(State::Ending, kProtocol),
     kDrop | kLinger | kRead},
    {at(State::Ending), Event::Drained, true, at(State::Lingering), kDrop | kShut | kLinger},
    {at(State::Ending), Event::ProtocolPaused, false, at(State::Ending, kProtocol), 0},
    {at(State::Ending), Event::EndAsked, false, at(State::Ending), 0},
    {at(State::Ending), Event::PeerEnded, false, at(State::PeerDone), 0},
    {at(State::Ending), Event::PeerEnded, true, kClosed, kClose},
    {at(State::Lingering), Event::PeerEnded, true, kClosed, kClose},
    {at(State::Lingering), Event::EndAsked, true, at(State::Lingering), 0},
    {at(State::Lingering), Event::Drained, true, at(State::Lingering), 0},
    // A file that shrank: nothing more can be sent as promised, so the sending side is shut now.
    {at(State::Reading), Event::OutputCut, true, at(State::Lingering), kDrop | kShut | kLinger},
    {at(State::Paused, kQueue), Event::OutputCut, true, at(State::Lingering, kQueue),
     kDrop | kShut | kLinger | kRead},
    {at(State::Ending), Event::OutputCut, true, at(State::Lingering), kDrop | kShut | kLinger},
    {at(State::PeerDone), Event::OutputCut, true, kClosed, kClose},
    // Time limits, failures and aborts close from anywhere, once.
    {at(State::Reading), Event::Deadline, true, kClosed, kClose},
    {at(State::Paused, kQueue), Event::Deadline, false, kClosed, kClose},
    {at(State::Ending), Event::Deadline, false, kClosed, kClose},
    {at(State::Lingering), Event::Deadline, true, kClosed, kClose},
    {at(State::PeerDone), Event::Failed, false, kClosed, kClose},
    {at(State::Reading), Event::Aborted, false, kClosed, kClose},
    {kClosed, Event::Failed, true, kClosed, 0},
    {kClosed, Event::PeerEnded, true, kClosed, 0},
    {kClosed, Event::ProtocolResumed, true, kClosed, 0},
    {kClosed, Event::PassBegan, true, kClosed, 0},
};

TEST(ConnectionStateTest, EveryStepFollowsTheTable) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(::testing::Message()
                     << describe(row.from) << " + event " << static_cast<int>(row.event)
                     << (row.queueEmpty ? ", queue empty" : ", queued"));
        const auto step = ConnectionState::next(row.from, row.event, row.queueEmpty);
        EXPECT_EQ(describe(step.status), describe(row.to));
        EXPECT_EQ(step.actions, row.actions);
    }
}

// A read pass goes on only while the protocol takes input; once the end is decided it reads to
// drop, and an abort stops it at once.
TEST(ConnectionStateTest, AReadPassGoesOnOnlyWhileInputIsTaken) {
    struct Case {
        Status status;
        bool takes;
        bool delivers;
    };
    const Case cases[] = {
        {pass(State::Reading), true, true},
        {pass(State::Reading, kQueue), false, true},
        {pass(State::Reading, kProtocol), false, true},
        {pass(State::Reading, 0, true), false, false},
        {pass(State::Reading, 0, false, true), false, false},
        {pass(State::Ending, kQueue), true, false},
        {pass(State::Lingering), true, false},
        {pass(State::Ending, 0, false, true), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.status));
        EXPECT_EQ(ConnectionState::takesInput(c.status), c.takes);
        EXPECT_EQ(ConnectionState::delivers(c.status), c.delivers);
    }
}

} // namespace
