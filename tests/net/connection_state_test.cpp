#include "net/stream/connection_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

using net::ConnectionState;
using State = ConnectionState::State;
using Event = ConnectionState::Event;
using Status = ConnectionState::Status;

constexpr unsigned kDrop = ConnectionState::kDropInput;
constexpr unsigned kShut = ConnectionState::kShutSending;
constexpr unsigned kLinger = ConnectionState::kArmLinger;
constexpr unsigned kRead = ConnectionState::kReadNextTurn;
constexpr unsigned kClose = ConnectionState::kClose;

constexpr uint8_t kQueue = ConnectionState::kForQueue;
constexpr uint8_t kProtocol = ConnectionState::kForProtocol;
constexpr uint8_t kMemory = ConnectionState::kForMemory;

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

const char* name(Event event) {
    switch (event) {
    case Event::QueueFull:
        return "QueueFull";
    case Event::MemoryShort:
        return "MemoryShort";
    case Event::ProtocolPaused:
        return "ProtocolPaused";
    case Event::ProtocolResumed:
        return "ProtocolResumed";
    case Event::PassBegan:
        return "PassBegan";
    case Event::PassEnded:
        return "PassEnded";
    case Event::PeerClosing:
        return "PeerClosing";
    case Event::PeerEnded:
        return "PeerEnded";
    case Event::Drained:
        return "Drained";
    case Event::EndAsked:
        return "EndAsked";
    case Event::QuietEndAsked:
        return "QuietEndAsked";
    case Event::InputShowed:
        return "InputShowed";
    case Event::OutputCut:
        return "OutputCut";
    case Event::Deadline:
        return "Deadline";
    case Event::Failed:
        return "Failed";
    case Event::Aborted:
        return "Aborted";
    }
    return "?";
}

constexpr Event kEvents[] = {
    Event::QueueFull, Event::MemoryShort, Event::ProtocolPaused, Event::ProtocolResumed,
    Event::PassBegan, Event::PassEnded,   Event::PeerClosing,    Event::PeerEnded,
    Event::Drained,   Event::EndAsked,    Event::QuietEndAsked,  Event::InputShowed,
    Event::OutputCut, Event::Deadline,    Event::Failed,         Event::Aborted,
};

std::string describe(const Status& status) {
    std::string text = name(status.state);
    text += (status.waits & kQueue) != 0 ? " for-queue" : "";
    text += (status.waits & kProtocol) != 0 ? " for-protocol" : "";
    text += (status.waits & kMemory) != 0 ? " for-memory" : "";
    text += status.inPass ? " in-pass" : "";
    text += status.endAsked ? " end-asked" : "";
    text += status.abortAsked ? " abort-asked" : "";
    text += status.peerClosing ? " peer-closing" : "";
    text += status.quiet ? " quiet" : "";
    return text;
}

std::string describeActions(unsigned actions) {
    std::string text;
    for (const auto& [action, word] :
         {std::pair{kDrop, "drop"}, std::pair{kShut, "shut"}, std::pair{kLinger, "linger"},
          std::pair{kRead, "read"}, std::pair{kClose, "close"}}) {
        if ((actions & action) != 0) {
            text += text.empty() ? word : std::string(" ") + word;
        }
    }
    return text.empty() ? "nothing" : text;
}

Status at(State state, uint8_t waits = ConnectionState::kNoWait) {
    return {.state = state, .waits = waits};
}
/// Ending after a quiet end, with nothing queued or shown since.
Status quietEnding(uint8_t waits = ConnectionState::kNoWait) {
    return {.state = State::Ending, .waits = waits, .quiet = true};
}
/// Inside a read pass, with what was asked during it.
Status pass(State state, uint8_t waits = ConnectionState::kNoWait, bool end = false,
            bool abort = false) {
    return {.state = state, .waits = waits, .inPass = true, .endAsked = end, .abortAsked = abort};
}

/// An event as the connection raises it, and whether output is queued then.
struct Raised {
    Event event;
    bool queued = false;
};
Raised queued(Event event) { return {event, true}; }

std::string describe(const std::vector<Raised>& events) {
    std::string text;
    for (const Raised& raised : events) {
        text += text.empty() ? "" : ", ";
        text += name(raised.event);
        text += raised.queued ? " (queued)" : "";
    }
    return text.empty() ? "a fresh connection" : text;
}

/// A connection's life from its start, moved by `events` as the connection moves it: the status
/// it comes to, and the actions it took on the way, one entry for each step that took any.
struct Life {
    Status status;
    std::vector<std::string> did;
};

Life live(const std::vector<Raised>& events) {
    Life life;
    for (const Raised& raised : events) {
        const auto step = ConnectionState::next(life.status, raised.event, !raised.queued);
        life.status = step.status;
        if (step.actions != 0) {
            life.did.push_back(describeActions(step.actions));
        }
    }
    return life;
}

struct Scenario {
    std::vector<Raised> events;
    Status then;
    std::vector<unsigned> did;
};

void expectEach(const std::vector<Scenario>& scenarios) {
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(describe(s.events));
        const Life life = live(s.events);
        EXPECT_EQ(describe(life.status), describe(s.then));
        std::vector<std::string> did;
        for (const unsigned actions : s.did) {
            did.push_back(describeActions(actions));
        }
        EXPECT_EQ(life.did, did);
    }
}

// Each reason to wait pauses input, and input flows again, read first thing next turn, once no
// reason holds; a queue that drains, or a protocol that resumes, while reading changes nothing.
TEST(ConnectionStateTest, InputWaitsWhileAnyReasonHoldsAndFlowsOnceNoneDoes) {
    expectEach({
        {{queued(Event::QueueFull)}, at(State::Paused, kQueue), {}},
        {{queued(Event::QueueFull), {Event::Drained}}, at(State::Reading), {kRead}},
        {{queued(Event::QueueFull), queued(Event::QueueFull)}, at(State::Paused, kQueue), {}},
        {{{Event::ProtocolPaused}}, at(State::Paused, kProtocol), {}},
        {{{Event::ProtocolPaused}, {Event::ProtocolResumed}}, at(State::Reading), {kRead}},
        {{queued(Event::QueueFull), queued(Event::ProtocolPaused), {Event::Drained}},
         at(State::Paused, kProtocol),
         {}},
        {{queued(Event::QueueFull), queued(Event::ProtocolPaused), queued(Event::ProtocolResumed)},
         at(State::Paused, kQueue),
         {}},
        {{queued(Event::QueueFull),
          queued(Event::ProtocolPaused),
          {Event::Drained},
          {Event::ProtocolResumed}},
         at(State::Reading),
         {kRead}},
        // Output past the floor with the budget spent waits, like the high-water mark, for the
        // queue to drain whole.
        {{queued(Event::MemoryShort)}, at(State::Paused, kMemory), {}},
        {{queued(Event::MemoryShort), queued(Event::QueueFull), {Event::Drained}},
         at(State::Reading),
         {kRead}},
        {{queued(Event::MemoryShort), queued(Event::ProtocolPaused), {Event::Drained}},
         at(State::Paused, kProtocol),
         {}},
        {{{Event::ProtocolResumed}, {Event::Drained}}, at(State::Reading), {}},
        {{{Event::PeerClosing}}, {.state = State::Reading, .peerClosing = true}, {}},
    });
}

// Inside a read pass what the protocol asks is kept, and done when the pass ends: input pauses,
// or the end begins, only then; a failure closes at once.
TEST(ConnectionStateTest, WhatIsAskedInAReadPassIsDoneWhenThePassEnds) {
    expectEach({
        {{{Event::PassBegan}}, pass(State::Reading), {}},
        {{{Event::PassBegan}, queued(Event::QueueFull)}, pass(State::Reading, kQueue), {}},
        {{{Event::PassBegan}, {Event::ProtocolPaused}}, pass(State::Reading, kProtocol), {}},
        {{{Event::PassBegan}, queued(Event::MemoryShort)}, pass(State::Reading, kMemory), {}},
        {{{Event::PassBegan}, queued(Event::QueueFull), queued(Event::PassEnded)},
         at(State::Paused, kQueue),
         {}},
        {{{Event::PassBegan}, {Event::ProtocolPaused}, {Event::PassEnded}},
         at(State::Paused, kProtocol),
         {}},
        {{{Event::PassBegan},
          {Event::ProtocolPaused},
          {Event::ProtocolResumed},
          {Event::PassEnded}},
         at(State::Reading),
         {}},
        {{{Event::PassBegan}, {Event::PassEnded}}, at(State::Reading), {}},
        {{{Event::PassBegan}, {Event::EndAsked}}, pass(State::Reading, 0, true), {}},
        {{{Event::PassBegan}, {Event::EndAsked}, {Event::PassEnded}},
         at(State::Ending),
         {kDrop | kLinger}},
        {{{Event::PassBegan},
          queued(Event::QueueFull),
          queued(Event::EndAsked),
          queued(Event::PassEnded)},
         at(State::Ending, kQueue),
         {kDrop | kLinger}},
        {{{Event::PassBegan}, {Event::Aborted}}, pass(State::Reading, 0, false, true), {}},
        {{{Event::PassBegan}, {Event::Aborted}, {Event::PassEnded}}, at(State::Closed), {kClose}},
        {{{Event::PassBegan}, {Event::EndAsked}, {Event::Aborted}, {Event::PassEnded}},
         at(State::Closed),
         {kClose}},
        {{{Event::PassBegan}, {Event::Failed}}, at(State::Closed), {kClose}},
        {{{Event::PassBegan}, {Event::OutputCut}, {Event::PassEnded}},
         at(State::Lingering),
         {kDrop | kShut | kLinger}},
    });
}

// The end asked: input is dropped, the linger limit bounds the rest, the sending side is shut
// once nothing is left, and the connection closes at the peer's end of stream. A paused
// connection reads again, to drop and see that end.
TEST(ConnectionStateTest, AnEndAskedSendsWhatIsQueuedThenShutsAndLingers) {
    expectEach({
        {{{Event::EndAsked}, {Event::Drained}, {Event::PeerEnded}},
         at(State::Closed),
         {kDrop | kLinger, kDrop | kShut | kLinger, kClose}},
        {{queued(Event::EndAsked)}, at(State::Ending), {kDrop | kLinger}},
        {{{Event::EndAsked}, {Event::EndAsked}}, at(State::Ending), {kDrop | kLinger}},
        {{queued(Event::QueueFull), queued(Event::EndAsked), {Event::Drained}},
         at(State::Lingering),
         {kDrop | kLinger | kRead, kDrop | kShut | kLinger}},
        {{{Event::ProtocolPaused}, queued(Event::EndAsked)},
         at(State::Ending, kProtocol),
         {kDrop | kLinger | kRead}},
        {{{Event::EndAsked}, {Event::ProtocolPaused}},
         at(State::Ending, kProtocol),
         {kDrop | kLinger}},
        {{{Event::EndAsked}, queued(Event::QueueFull)},
         at(State::Ending, kQueue),
         {kDrop | kLinger}},
        {{{Event::EndAsked}, queued(Event::PeerEnded)}, at(State::PeerDone), {kDrop | kLinger}},
        {{{Event::EndAsked}, {Event::PeerEnded}}, at(State::Closed), {kDrop | kLinger, kClose}},
        {{{Event::EndAsked}, {Event::Drained}, {Event::EndAsked}, {Event::Drained}},
         at(State::Lingering),
         {kDrop | kLinger, kDrop | kShut | kLinger}},
    });
}

// An end asked after a whole message with nothing behind it closes once the queue drains, as
// nginx closes: nothing of the peer's is on its way to be answered with a reset. Input that
// shows before, or an end that said input may follow, makes it linger as any end does.
TEST(ConnectionStateTest, AQuietEndClosesOnceDrainedUnlessInputMayStillCome) {
    expectEach({
        {{queued(Event::QuietEndAsked)}, quietEnding(), {kDrop | kLinger}},
        {{queued(Event::QuietEndAsked), {Event::Drained}},
         at(State::Closed),
         {kDrop | kLinger, kClose}},
        {{{Event::PassBegan},
          queued(Event::QuietEndAsked),
          queued(Event::PassEnded),
          {Event::Drained}},
         at(State::Closed),
         {kDrop | kLinger, kClose}},
        {{queued(Event::QueueFull), queued(Event::QuietEndAsked), {Event::Drained}},
         at(State::Closed),
         {kDrop | kLinger | kRead, kClose}},
        {{{Event::ProtocolPaused}, queued(Event::QuietEndAsked)},
         quietEnding(kProtocol),
         {kDrop | kLinger | kRead}},
        // Input came after the read that emptied the socket.
        {{queued(Event::QuietEndAsked), queued(Event::InputShowed), {Event::Drained}},
         at(State::Lingering),
         {kDrop | kLinger, kDrop | kShut | kLinger}},
        {{{Event::PassBegan},
          queued(Event::QuietEndAsked),
          queued(Event::InputShowed),
          queued(Event::PassEnded),
          {Event::Drained}},
         at(State::Lingering),
         {kDrop | kLinger, kDrop | kShut | kLinger}},
        // The first end asked decides: one that said input may follow is not made quiet.
        {{queued(Event::EndAsked), queued(Event::QuietEndAsked), {Event::Drained}},
         at(State::Lingering),
         {kDrop | kLinger, kDrop | kShut | kLinger}},
        {{{Event::PassBegan},
          queued(Event::EndAsked),
          queued(Event::QuietEndAsked),
          queued(Event::PassEnded),
          {Event::Drained}},
         at(State::Lingering),
         {kDrop | kLinger, kDrop | kShut | kLinger}},
        {{{Event::PassBegan},
          queued(Event::QuietEndAsked),
          queued(Event::EndAsked),
          queued(Event::PassEnded),
          {Event::Drained}},
         at(State::Lingering),
         {kDrop | kLinger, kDrop | kShut | kLinger}},
        // A cut file is no answer the client can trust: it lingers.
        {{queued(Event::QuietEndAsked), {Event::OutputCut}},
         at(State::Lingering),
         {kDrop | kLinger, kDrop | kShut | kLinger}},
        {{queued(Event::QuietEndAsked), queued(Event::PeerEnded), {Event::Drained}},
         at(State::Closed),
         {kDrop | kLinger, kClose}},
    });
}

// The peer ends its side: what is queued goes out first, then the connection closes; an end asked
// meanwhile changes nothing.
TEST(ConnectionStateTest, ThePeersEndClosesOnceNothingIsLeftToSend) {
    expectEach({
        {{{Event::PeerEnded}}, at(State::Closed), {kClose}},
        {{queued(Event::PeerEnded)}, at(State::PeerDone), {}},
        {{queued(Event::PeerEnded), {Event::Drained}}, at(State::Closed), {kClose}},
        {{queued(Event::QueueFull), queued(Event::PeerEnded)}, at(State::PeerDone, kQueue), {}},
        {{queued(Event::PeerEnded), queued(Event::EndAsked)}, at(State::PeerDone), {}},
        {{queued(Event::PeerEnded), queued(Event::ProtocolPaused)},
         at(State::PeerDone, kProtocol),
         {}},
    });
}

// A file that shrank: nothing more can be sent as promised, so the sending side is shut now.
TEST(ConnectionStateTest, OutputCutShortShutsTheSendingSideAtOnce) {
    expectEach({
        {{{Event::OutputCut}}, at(State::Lingering), {kDrop | kShut | kLinger}},
        {{queued(Event::QueueFull), {Event::OutputCut}},
         at(State::Lingering, kQueue),
         {kDrop | kShut | kLinger | kRead}},
        {{{Event::EndAsked}, {Event::OutputCut}},
         at(State::Lingering),
         {kDrop | kLinger, kDrop | kShut | kLinger}},
        {{queued(Event::PeerEnded), {Event::OutputCut}}, at(State::Closed), {kClose}},
    });
}

/// One step seen while walking the life: from where, on what, to where, and how it got there.
struct Seen {
    std::string path;
    Status from;
    Raised raised;
    ConnectionState::Step step;
};

/// Every step from every status a connection can reach from its start, on every event, with
/// output queued and not.
std::vector<Seen> everyStep() {
    std::map<std::string, std::pair<Status, std::string>> reached;
    std::deque<std::pair<Status, std::string>> next{{Status{}, "a fresh connection"}};
    reached[describe(Status{})] = next.front();
    std::vector<Seen> steps;
    while (!next.empty()) {
        const auto [from, path] = next.front();
        next.pop_front();
        for (const Event event : kEvents) {
            for (const bool isQueued : {false, true}) {
                const Raised raised{event, isQueued};
                const auto step = ConnectionState::next(from, event, !isQueued);
                const std::string to = path + ", " + describe(std::vector<Raised>{raised});
                steps.push_back({path, from, raised, step});
                if (reached.emplace(describe(step.status), std::pair{step.status, to}).second) {
                    next.emplace_back(step.status, to);
                }
            }
        }
    }
    return steps;
}

bool enters(const Seen& seen, State state) {
    return seen.step.status.state == state && seen.from.state != state;
}

// What holds of every step a connection can take, whatever came before.
TEST(ConnectionStateTest, EveryReachableStepKeepsTheRulesOfALife) {
    const std::vector<Seen> steps = everyStep();
    ASSERT_GT(steps.size(), 100u);
    for (const Seen& seen : steps) {
        const Status& from = seen.from;
        const Status& to = seen.step.status;
        const unsigned actions = seen.step.actions;
        const Event event = seen.raised.event;
        SCOPED_TRACE(seen.path + "; then " + describe(std::vector<Raised>{seen.raised}) +
                     ": from " + describe(from) + " to " + describe(to) + ", " +
                     describeActions(actions));
        if (from.state == State::Closed) {
            EXPECT_EQ(to.state, State::Closed) << "closed for good";
            EXPECT_EQ(actions, 0u) << "closed once";
            continue;
        }
        EXPECT_EQ((actions & kClose) != 0, to.state == State::Closed) << "closed by a step, once";
        if (event == Event::Failed || event == Event::Deadline ||
            (event == Event::Aborted && !from.inPass)) {
            EXPECT_EQ(to.state, State::Closed);
            EXPECT_EQ(actions, kClose);
        }
        if (from.inPass && (event == Event::EndAsked || event == Event::Aborted)) {
            EXPECT_EQ(to.state, from.state) << "kept for the end of the pass";
            EXPECT_EQ(actions, 0u);
        }
        if (event == Event::QueueFull || event == Event::MemoryShort ||
            event == Event::ProtocolPaused || event == Event::PeerClosing ||
            event == Event::PassBegan) {
            EXPECT_EQ(actions, 0u) << "a reason to wait, or a pass begun, only pauses";
        }
        if (!to.inPass && to.state == State::Reading) {
            EXPECT_EQ(to.waits, ConnectionState::kNoWait) << "reads while no reason holds";
        }
        if (!to.inPass && to.state == State::Paused) {
            EXPECT_NE(to.waits, ConnectionState::kNoWait) << "waits only for a reason";
        }
        // No way back: once the end is decided input never reaches the protocol again, and
        // once the sending side is shut, or the peer's is, the next state is the close.
        if (from.state != State::Reading && from.state != State::Paused) {
            EXPECT_NE(to.state, State::Reading);
            EXPECT_NE(to.state, State::Paused);
        }
        if (from.state == State::Lingering || from.state == State::PeerDone) {
            EXPECT_TRUE(to.state == from.state || to.state == State::Closed);
        }
        const bool forced = event == Event::Failed || event == Event::Deadline ||
                            event == Event::Aborted ||
                            (event == Event::PassEnded && from.abortAsked);
        if (to.state == State::Closed && !forced && event != Event::PeerEnded &&
            from.state != State::PeerDone) {
            EXPECT_TRUE(from.quiet && from.state == State::Ending && event == Event::Drained)
                << "without the peer's end only a quiet end, drained, closes";
        }
        if (to.quiet) {
            EXPECT_TRUE(from.quiet || event == Event::QuietEndAsked) << "quiet only by its end";
            EXPECT_NE(event, Event::InputShowed) << "input that shows ends the quiet";
        }
        EXPECT_EQ((actions & kShut) != 0, enters(seen, State::Lingering))
            << "the sending side is shut once, as the linger begins";
        const bool endBegins = enters(seen, State::Ending) || enters(seen, State::Lingering);
        EXPECT_EQ((actions & kLinger) != 0, endBegins)
            << "the linger limit is armed as the end begins";
        EXPECT_EQ((actions & kDrop) != 0, endBegins) << "input is dropped from then on";
        EXPECT_EQ((actions & kRead) != 0,
                  from.state == State::Paused && ConnectionState::reads(to.state))
            << "a paused connection reads again as soon as it may";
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
