#include "net/loop/event_loop.h"

#include "net/limits.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

/// An eventfd whose watcher notes each call in a shared log, and each look between events as such.
class Probe final : public net::EventLoop::Watcher {
public:
    Probe(std::string name, std::vector<std::string>& log)
        : mName(std::move(name)), mLog(log), mFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Probe() { ::close(mFd); }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    int fd() const { return mFd; }
    /// Makes the descriptor readable.
    void signal() const {
        const uint64_t one = 1;
        ASSERT_EQ(::write(mFd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
    void onEvents(uint32_t events) override {
        mLog.push_back(events == net::EventLoop::kLookAgain ? mName + " looks" : mName);
    }

private:
    std::string mName;
    std::vector<std::string>& mLog;
    int mFd;
};

// The others are ready before the priority watcher, so the kernel lists them ahead of it; a full
// batch may leave its events out altogether, and a long one calls it again between its events,
// so that a listener is never left waiting for a whole turn.
TEST(EventLoopTest, APriorityWatcherIsCalledBeforeTheRestOfItsWait) {
    struct Case {
        const char* what;
        int others;
        bool firstReady;
        int firstCalls;
    };
    for (const Case& c : {Case{"ready behind others", 3, true, 1}, Case{"not ready", 3, false, 0},
                          Case{"not ready, batch full", net::kEventsPerWait, false,
                               1 + net::kEventsPerWait / net::kEventsBetweenPriorityCalls}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> log;
        net::EventLoop loop;
        std::vector<std::unique_ptr<Probe>> others;
        for (int i = 0; i < c.others; ++i) {
            others.push_back(std::make_unique<Probe>("other", log));
            // Writable at once: ready as soon as it is registered.
            ASSERT_TRUE(loop.watch(others.back()->fd(), *others.back()));
        }
        Probe first("first", log);
        ASSERT_TRUE(loop.watchPriority(first.fd(), first));
        if (c.firstReady) {
            first.signal();
        }
        loop.runTurn(0ms);

        const auto looks = std::count(log.begin(), log.end(), "first looks");
        const auto firstCalls = std::count(log.begin(), log.end(), "first") + looks;
        EXPECT_EQ(firstCalls, c.firstCalls);
        // Only the calls between events are looks: the one before them may bring events.
        EXPECT_EQ(looks, std::max(0, c.firstCalls - 1));
        if (c.firstCalls != 0) {
            EXPECT_EQ(log.front(), "first");
        }
        EXPECT_EQ(static_cast<int>(log.size() - static_cast<size_t>(firstCalls)), c.others)
            << "each other watcher once";
        loop.unwatchPriority(first.fd(), first);
        for (auto& other : others) {
            loop.unwatch(other->fd());
        }
    }
}

// The listener is watched shared by every worker. It has priority too in a turn that may run long,
// and goes on doing so when it is watched anew to go to the back of the workers' line. In a short
// turn it keeps the kernel's order, where going first would only cut its batches smaller.
TEST(EventLoopTest, AWatcherOfASharedSocketHasPriorityInALongTurn) {
    for (const int others : {3, net::kEventsPerWait}) {
        SCOPED_TRACE(others);
        std::vector<std::string> log;
        net::EventLoop loop;
        std::vector<std::unique_ptr<Probe>> ready;
        for (int i = 0; i < others; ++i) {
            ready.push_back(std::make_unique<Probe>("other", log));
            ASSERT_TRUE(loop.watch(ready.back()->fd(), *ready.back()));
        }
        Probe shared("shared", log);
        ASSERT_TRUE(loop.watchShared(shared.fd(), shared));
        loop.unwatch(shared.fd());
        ASSERT_TRUE(loop.watchShared(shared.fd(), shared));
        shared.signal();
        loop.runTurn(0ms);
        ASSERT_FALSE(log.empty());
        const bool longTurn = others == net::kEventsPerWait;
        EXPECT_EQ(log.front() == "shared", longTurn);
        EXPECT_EQ(std::count(log.begin(), log.end(), "other"), others);
        if (!longTurn) {
            EXPECT_EQ(log, (std::vector<std::string>{"other", "other", "other", "shared"}));
        }
        loop.unwatchPriority(shared.fd(), shared);
        for (auto& other : ready) {
            loop.unwatch(other->fd());
        }
    }
}

TEST(EventLoopTest, APriorityWatcherIsNotCalledOnceUnwatched) {
    std::vector<std::string> log;
    net::EventLoop loop;
    Probe first("first", log);
    ASSERT_TRUE(loop.watchPriority(first.fd(), first));
    loop.unwatchPriority(first.fd(), first);
    std::vector<std::unique_ptr<Probe>> others;
    for (int i = 0; i < net::kEventsPerWait; ++i) {
        others.push_back(std::make_unique<Probe>("other", log));
        ASSERT_TRUE(loop.watch(others.back()->fd(), *others.back()));
    }
    first.signal();
    loop.runTurn(0ms);
    EXPECT_EQ(std::count(log.begin(), log.end(), "first"), 0);
    EXPECT_EQ(log.size(), static_cast<size_t>(net::kEventsPerWait));
}

} // namespace
