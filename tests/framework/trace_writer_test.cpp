#include "framework/trace/trace_writer.h"

#include "framework/limits.h"
#include "net/loop/event_loop.h"
#include "net/stream/output_gate.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/// Standard output of this process on a pipe the test reads when it wants, put back after.
class StalledOutput {
public:
    StalledOutput() {
        if (::pipe(mPipe) == 0) {
            mSaved = ::dup(STDOUT_FILENO);
            ::dup2(mPipe[1], STDOUT_FILENO);
        }
    }
    ~StalledOutput() {
        ::dup2(mSaved, STDOUT_FILENO);
        ::close(mSaved);
        ::close(mPipe[0]);
        ::close(mPipe[1]);
    }
    StalledOutput(const StalledOutput&) = delete;
    StalledOutput& operator=(const StalledOutput&) = delete;

    bool ready() const { return mSaved >= 0; }
    /// Reads until `bytes` came or ten seconds pass without any.
    size_t drain(size_t bytes) const {
        size_t got = 0;
        char buffer[65536];
        pollfd entry{mPipe[0], POLLIN, 0};
        while (got<bytes&& ::poll(&entry, 1, 10000)> 0) {
            const ssize_t read = ::read(mPipe[0], buffer, sizeof buffer);
            if (read <= 0) {
                break;
            }
            got += static_cast<size_t>(read);
        }
        return got;
    }

private:
    int mPipe[2] = {-1, -1};
    int mSaved = -1;
};

// Lines wait while standard output takes nothing, and their gates with them; once the waiting
// trace is full a message is refused, and asked for again once the lines are out.
TEST(TraceWriterTest, ARefusedMessageIsAskedForAgainOnceTheWaitingLinesAreOut) {
    StalledOutput output;
    ASSERT_TRUE(output.ready());
    net::EventLoop loop;
    TraceWriter trace(loop);
    const std::string payload(1024 * 1024, 'p');
    const size_t lines =
        std::string("frame enter of type:1\npayload is:").size() + payload.size() + 1;
    std::vector<std::shared_ptr<net::OutputGate>> gates;
    int asked = 0;
    for (size_t i = 0; i < 2 * kMaxWaitingTrace / payload.size(); ++i) {
        auto gate = trace.add(1, payload);
        if (!gate) {
            trace.whenRoom([&] { ++asked; });
            break;
        }
        gates.push_back(std::move(gate));
    }
    ASSERT_LT(gates.size(), 2 * kMaxWaitingTrace / payload.size()) << "never refused";
    loop.runTurn(10ms);
    EXPECT_FALSE(gates.back()->isOpen()) << "its lines are not written yet";
    EXPECT_EQ(asked, 0);

    std::thread reader([&] { output.drain(gates.size() * lines); });
    // What a turn writes is what the reader took since: bounded by time, not by turns.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((asked == 0 || !gates.back()->isOpen()) && std::chrono::steady_clock::now() < deadline) {
        loop.runTurn(10ms);
    }
    reader.join();
    EXPECT_EQ(asked, 1);
    for (const auto& gate : gates) {
        EXPECT_TRUE(gate->isOpen());
    }
}

} // namespace
