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

/// How long a test waits for what must come: far beyond what a loaded machine takes.
constexpr std::chrono::milliseconds kPatience = 10s;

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
    size_t drain(size_t bytes) const { return read(bytes, 65536).size(); }
    /// Reads until `bytes` came or ten seconds pass without any, at most `piece` bytes a read.
    std::string read(size_t bytes, size_t piece) const {
        std::string got;
        std::string buffer(piece, '\0');
        pollfd entry{mPipe[0], POLLIN, 0};
        while (got.size() < bytes && ::poll(&entry, 1, 10000) > 0) {
            const ssize_t read = ::read(mPipe[0], buffer.data(), buffer.size());
            if (read <= 0) {
                break;
            }
            got.append(buffer.data(), static_cast<size_t>(read));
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

/// Worker `worker`'s message `index`: its name, then a filler without a newline, of a size
/// that varies from a few bytes to past the size a pipe takes whole and past what is copied.
std::string messageOf(int worker, int index) {
    static const size_t kSizes[] = {10, 300, 3000, 5000, kTraceCopiedPayload + 100};
    std::string out = "w" + std::to_string(worker) + " m" + std::to_string(index) + " ";
    return out.append(kSizes[index % 5], static_cast<char>('a' + worker));
}

// Four workers write their batches at once on one pipe that a slow reader empties: no write of
// one comes inside another's, so every line arrives whole, and each worker's in its order.
TEST(TraceWriterTest, TheLinesOfSeveralWorkersNeverInterleave) {
    constexpr int kWorkers = 4;
    constexpr int kMessages = 200;
    const std::string head = "frame enter of type:1\npayload is:";
    size_t total = 0;
    for (int w = 0; w < kWorkers; ++w) {
        for (int m = 0; m < kMessages; ++m) {
            total += head.size() + messageOf(w, m).size() + 1;
        }
    }
    StalledOutput output;
    ASSERT_TRUE(output.ready());
    std::string got;
    std::thread reader([&] { got = output.read(total, 1000); });
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([w] {
            net::EventLoop loop;
            TraceWriter trace(loop);
            std::shared_ptr<net::OutputGate> last;
            for (int m = 0; m < kMessages; ++m) {
                last = trace.add(1, messageOf(w, m));
                // Batches of one to three messages.
                if (m % 3 != 1) {
                    loop.runTurn(0ms);
                }
            }
            const auto deadline = std::chrono::steady_clock::now() + kPatience;
            while (last && !last->isOpen() && std::chrono::steady_clock::now() < deadline) {
                loop.runTurn(1ms);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    reader.join();

    ASSERT_EQ(got.size(), total);
    std::vector<int> next(kWorkers, 0);
    for (size_t at = 0; at < got.size();) {
        ASSERT_EQ(got.compare(at, head.size(), head), 0) << "a line cut at " << at;
        at += head.size();
        const int w = got[at + 1] - '0';
        ASSERT_TRUE(w >= 0 && w < kWorkers) << "a line cut at " << at;
        const std::string expected = messageOf(w, next[w]++) + "\n";
        ASSERT_EQ(got.compare(at, expected.size(), expected), 0)
            << "worker " << w << "'s message " << next[w] - 1 << " cut at " << at;
        at += expected.size();
    }
}

} // namespace
