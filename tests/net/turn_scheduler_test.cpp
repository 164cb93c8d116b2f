#include "net/loop/turn_scheduler.h"

#include "net/limits.h"
#include "support/manual_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using net::TurnScheduler;
using Clock = TurnScheduler::Clock;
using Outcome = TurnScheduler::Stream::Outcome;

constexpr uint64_t kMiB = 1024 * 1024;

/// A turn's back end without sockets: the events the test lists, and the posted tasks and
/// deadlines as functions; each phase notes itself in the log.
class FakePhases final : public TurnScheduler::Phases {
public:
    explicit FakePhases(std::vector<std::string>& log) : mLog(log) {}

    size_t wait(bool block, std::span<TurnScheduler::Ready> ready) override {
        blocked.push_back(block);
        const size_t count = std::min(events.size(), ready.size());
        std::copy_n(events.begin(), count, ready.begin());
        events.clear();
        return count;
    }
    void runPosted() override {
        mLog.emplace_back("posted");
        if (posted) {
            std::exchange(posted, nullptr)();
        }
    }
    void runExpired() override { mLog.emplace_back("expired"); }

    std::vector<TurnScheduler::Ready> events;
    std::function<void()> posted;
    /// Whether each wait might block.
    std::vector<bool> blocked;

private:
    std::vector<std::string>& mLog;
};

/// A stream with reads and bytes to write: it takes what each grant allows, notes it, and
/// reports what is left as cut short. An event makes it readable.
class FakeStream final : public TurnScheduler::Stream, public TurnScheduler::Watcher {
public:
    FakeStream(std::string name, TurnScheduler& scheduler, std::vector<std::string>& log)
        : mName(std::move(name)), mScheduler(scheduler), mLog(log) {}

    void onEvents(uint32_t /*events*/) override {
        mLog.push_back(mName + " event");
        mScheduler.readable(*this);
        if (onEvent) {
            onEvent();
        }
    }
    Outcome readGranted(TurnScheduler::ReadGrant& grant) override {
        int took = 0;
        while (readsLeft > 0) {
            if (!grant.take()) {
                mLog.push_back(mName + " reads " + std::to_string(took) + ", cut");
                return Outcome::CutShort;
            }
            --readsLeft;
            ++took;
            beyondShare += grant.withinShare() ? 0 : 1;
            if (whileReading) {
                whileReading();
            }
        }
        mLog.push_back(mName + " reads " + std::to_string(took));
        return Outcome::Done;
    }
    Outcome writeGranted(TurnScheduler::WriteGrant& grant) override {
        grants.push_back(grant.bytes());
        uint64_t sent = 0;
        while (bytesLeft > 0 && sent < grant.bytes()) {
            const uint64_t piece = std::min(bytesLeft, sendSize);
            bytesLeft -= piece;
            sent += piece;
        }
        grant.sent(sent);
        mLog.push_back(mName + " writes");
        if (whileWriting) {
            whileWriting();
        }
        return bytesLeft > 0 ? Outcome::CutShort : Outcome::Done;
    }

    int readsLeft = 0;
    /// Reads taken beyond the turn's share.
    int beyondShare = 0;
    uint64_t bytesLeft = 0;
    uint64_t sendSize = kMiB;
    /// The bytes of each write grant, in order.
    std::vector<uint64_t> grants;
    std::function<void()> onEvent;
    std::function<void()> whileReading;
    std::function<void()> whileWriting;

private:
    std::string mName;
    TurnScheduler& mScheduler;
    std::vector<std::string>& mLog;
};

/// A job that notes itself.
class Note final : public TurnScheduler::Job {
public:
    Note(std::string name, std::vector<std::string>& log) : mName(std::move(name)), mLog(log) {}
    void run() override { mLog.push_back(mName); }

private:
    std::string mName;
    std::vector<std::string>& mLog;
};

/// A watcher that notes its events, and its looks between others' events.
class Listener final : public TurnScheduler::Watcher {
public:
    explicit Listener(std::vector<std::string>& log) : mLog(log) {}
    void onEvents(uint32_t events) override {
        mLog.emplace_back(events == TurnScheduler::kLookAgain ? "listener looks" : "listener");
    }

private:
    std::vector<std::string>& mLog;
};

class TurnSchedulerTest : public ::testing::Test {
protected:
    std::unique_ptr<FakeStream> stream(const std::string& name) {
        return std::make_unique<FakeStream>(name, mScheduler, mLog);
    }
    void turn() {
        std::array<TurnScheduler::Ready, 8> ready{};
        mScheduler.runTurn(mPhases, ready);
    }
    /// The log since the last call.
    std::vector<std::string> taken() { return std::exchange(mLog, {}); }

    /// Each look moves it by its tick.
    test::ManualClock mClock{Clock::now()};
    std::vector<std::string> mLog;
    TurnScheduler mScheduler{mClock.source()};
    FakePhases mPhases{mLog};
};

// The first read of a stream with input is owed whatever the share; beyond the share it takes
// no more. The turns after go on first with those that got nothing of a share.
TEST_F(TurnSchedulerTest, AnEventsFirstReadIsOwedAndThoseThatGotNoShareGoFirstNextTurn) {
    // The turn's start and each later look move the clock a quarter of the share.
    mClock.tick = net::kReadTimePerTurn / 4;
    auto a = stream("a");
    auto b = stream("b");
    auto c = stream("c");
    for (FakeStream* s : {a.get(), b.get(), c.get()}) {
        s->readsLeft = 10;
        mPhases.events.push_back({s, 1});
    }
    turn();
    EXPECT_EQ(taken(),
              (std::vector<std::string>{"a event", "a reads 3, cut", "b event", "b reads 1, cut",
                                        "c event", "c reads 1, cut", "posted", "expired"}));
    EXPECT_EQ(b->beyondShare, 1) << "the owed read lies beyond the share";

    // Reads left for later go on only while the share lasts; those this turn did not reach go
    // before those it cut again.
    turn();
    EXPECT_EQ(taken(), (std::vector<std::string>{"b reads 2, cut", "posted", "expired"}));
    mClock.tick = {};
    turn();
    EXPECT_EQ(taken(), (std::vector<std::string>{"c reads 9", "a reads 7", "b reads 7", "posted",
                                                 "expired"}));
    EXPECT_EQ(a->beyondShare + b->beyondShare + c->beyondShare, 2);
}

// A stream that may read again while the turn reads those left for later (a reader that gave
// memory back woke it) waits behind those the turn did not reach: they waited longer.
TEST_F(TurnSchedulerTest, StreamsTheTurnDidNotReachKeepTheirPlaceAheadOfOnesWokenMeanwhile) {
    mClock.tick = net::kReadTimePerTurn / 4;
    auto a = stream("a");
    auto b = stream("b");
    auto woken = stream("woken");
    for (FakeStream* s : {a.get(), b.get()}) {
        s->readsLeft = 10;
        mPhases.events.push_back({s, 1});
    }
    turn();
    taken();
    mClock.tick = {};
    woken->readsLeft = 1;
    bool wake = true;
    // b goes first: the first turn cut it with nothing of a share.
    b->whileReading = [&] {
        if (!std::exchange(wake, false)) {
            return;
        }
        mScheduler.readyToRead(*woken);
        mClock.advance(net::kReadTimePerTurn);
    };
    turn();
    EXPECT_EQ(taken(), (std::vector<std::string>{"b reads 1, cut", "posted", "expired"}));
    turn();
    EXPECT_EQ(taken(), (std::vector<std::string>{"a reads 7", "woken reads 1", "b reads 8",
                                                 "posted", "expired"}));
}

TEST_F(TurnSchedulerTest, AStreamTakesAtMostItsReadsPerTurn) {
    auto a = stream("a");
    a->readsLeft = 3 * net::kMaxReadsPerTurn;
    const std::string cut = "a reads " + std::to_string(net::kMaxReadsPerTurn) + ", cut";
    mPhases.events.push_back({a.get(), 1});
    turn();
    EXPECT_EQ(taken().at(1), cut);
    // An event in the same turn as its resumed read: the reads of the turn are spent.
    mPhases.events.push_back({a.get(), 1});
    turn();
    EXPECT_EQ(taken(),
              (std::vector<std::string>{cut, "a event", "a reads 0, cut", "posted", "expired"}));
    turn();
    EXPECT_EQ(taken().at(0), "a reads " + std::to_string(net::kMaxReadsPerTurn));
}

// One turn: the priority watcher's events, the reads left for later, the other events, the
// posted tasks, the deadlines, the writes cut short in the turn before. What a handler asks for
// soon runs as it returns, and the writes it wanted after that; what it asks for after the reads
// runs once every event is handled, and, asked past that point, as soon.
TEST_F(TurnSchedulerTest, ATurnRunsItsWorkInOrder) {
    Listener listener(mLog);
    mScheduler.addPriority(listener, false, 1);
    auto resumed = stream("resumed");
    auto evented = stream("evented");
    auto other = stream("other");
    auto writer = stream("writer");
    auto cut = stream("cut");
    Note job("job", mLog);
    Note gathered("after reads", mLog);
    Note late("after reads, late", mLog);
    cut->bytesLeft = net::kMaxWritePerTurn + 1;
    mScheduler.wantsToWrite(*cut);
    turn();
    taken();

    resumed->readsLeft = 1;
    mScheduler.readyToRead(*resumed);
    evented->onEvent = [&] {
        mScheduler.wantsToWrite(*writer);
        mScheduler.afterReads(gathered);
        mScheduler.soon(job);
    };
    other->onEvent = [&] { mScheduler.afterReads(gathered); };
    mPhases.events = {{evented.get(), 1}, {other.get(), 1}, {&listener, 1}};
    mPhases.posted = [&] {
        mScheduler.wantsToWrite(*writer);
        mScheduler.afterReads(late);
    };
    turn();
    EXPECT_EQ(taken(), (std::vector<std::string>{
                           "listener", "resumed reads 1", "evented event", "evented reads 0", "job",
                           "writer writes", "other event", "other reads 0", "after reads", "posted",
                           "after reads, late", "writer writes", "expired", "cut writes"}));
}

// A shared priority watcher (a listener every loop watches) goes first only in a turn that may
// run long, and is called again between reads left for later as between events.
TEST_F(TurnSchedulerTest, ASharedPriorityWatcherGoesFirstInALongTurnAndLooksBetweenReads) {
    Listener listener(mLog);
    mScheduler.addPriority(listener, true, 1);
    mScheduler.addPriority(listener, true, 1);
    auto evented = stream("evented");
    mPhases.events = {{evented.get(), 1}, {&listener, 1}};
    turn();
    EXPECT_EQ(taken(), (std::vector<std::string>{"evented event", "evented reads 0", "listener",
                                                 "posted", "expired"}))
        << "a short turn keeps the kernel's order";

    std::vector<std::unique_ptr<FakeStream>> resumed;
    for (int i = 0; i < 2 * net::kEventsBetweenPriorityCalls; ++i) {
        resumed.push_back(stream("r"));
        mScheduler.readyToRead(*resumed.back());
    }
    mPhases.events = {{evented.get(), 1}, {&listener, 1}};
    turn();
    std::vector<std::string> expected{"listener"};
    for (int round = 0; round < 2; ++round) {
        expected.insert(expected.end(), net::kEventsBetweenPriorityCalls, "r reads 0");
        expected.emplace_back("listener looks");
    }
    expected.insert(expected.end(), {"evented event", "evented reads 0", "posted", "expired"});
    EXPECT_EQ(taken(), expected);

    mScheduler.removePriority(listener);
    mPhases.events = {{&listener, 1}};
    turn();
    EXPECT_EQ(taken(), (std::vector<std::string>{"listener", "posted", "expired"}))
        << "once removed, an ordinary watcher";
}

TEST_F(TurnSchedulerTest, AFullBatchCallsAPriorityWatcherWhoseEventsItMayHaveLeftOut) {
    Listener listener(mLog);
    mScheduler.addPriority(listener, false, 1);
    std::vector<std::unique_ptr<FakeStream>> others;
    for (int i = 0; i < 8; ++i) {
        others.push_back(stream("o"));
        mPhases.events.push_back({others.back().get(), 1});
    }
    turn();
    EXPECT_EQ(taken().front(), "listener");
}

// The wait does not block while a grant or a job is owed; a stream that may read again reads in
// the next turn.
TEST_F(TurnSchedulerTest, TheWaitBlocksOnlyWhenNothingIsOwed) {
    auto a = stream("a");
    Note job("job", mLog);
    turn();
    mScheduler.readyToRead(*a);
    turn();
    a->bytesLeft = net::kMaxWritePerTurn + 1;
    mScheduler.wantsToWrite(*a);
    turn();
    turn();
    mScheduler.soon(job);
    turn();
    turn();
    EXPECT_EQ(mPhases.blocked, (std::vector<bool>{true, false, false, false, false, true}));
    EXPECT_EQ(taken(), (std::vector<std::string>{"posted", "expired", "a reads 0", "posted",
                                                 "expired", "a writes", "posted", "expired",
                                                 "posted", "expired", "a writes", "job", "posted",
                                                 "expired", "posted", "expired"}));
}

// Within the turn's share of writing a stream sends up to its bytes per turn; beyond it, one
// send if it sent nothing yet this turn, and nothing more if it did.
TEST_F(TurnSchedulerTest, TheTurnsWriteShareEndsInTimeAndEachStreamOwesOneSend) {
    auto fast = stream("fast");
    auto late = stream("late");
    auto again = stream("again");
    fast->bytesLeft = 5 * kMiB;
    // The fast reader's writing takes the whole share.
    fast->whileWriting = [&] { mClock.advance(net::kWriteTimePerTurn); };
    late->bytesLeft = 5 * kMiB;
    again->bytesLeft = 100;
    // Each time it writes, it has as much again, once per turn.
    int refills = 1;
    again->whileWriting = [&] {
        if (refills-- > 0) {
            again->bytesLeft = 100;
            mScheduler.wantsToWrite(*again);
        }
    };
    mScheduler.wantsToWrite(*again);
    mScheduler.wantsToWrite(*fast);
    mScheduler.wantsToWrite(*late);
    turn();
    EXPECT_EQ(fast->grants, std::vector<uint64_t>{net::kMaxWritePerTurn});
    EXPECT_EQ(late->grants, std::vector<uint64_t>{1}) << "one send beyond the share";
    EXPECT_EQ(late->bytesLeft, 4 * kMiB);
    EXPECT_EQ(again->grants, (std::vector<uint64_t>{net::kMaxWritePerTurn, 0}))
        << "it sent within the share: nothing beyond";

    fast->whileWriting = nullptr;
    refills = 1;
    turn();
    EXPECT_EQ(fast->grants.back(), net::kMaxWritePerTurn);
    EXPECT_EQ(late->grants.back(), net::kMaxWritePerTurn);
    EXPECT_EQ(again->grants, (std::vector<uint64_t>{net::kMaxWritePerTurn, 0, net::kMaxWritePerTurn,
                                                    net::kMaxWritePerTurn - 100}))
        << "its bytes per turn count what it sent before in the turn";
    EXPECT_EQ(again->bytesLeft, 0u);
}

} // namespace
