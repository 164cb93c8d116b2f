/*
 * Feeds a byte queue with copies, strings, shared strings, file ranges and gates, then writes it
 * out to a scripted sink that stands in for a socket. Each test builds a spare string, an account
 * and a queue on both, in that order, so that the queue is destroyed before what it refers to. The
 * sink decides call by call how many bytes leave. The tests compare what it received and how the
 * calls were grouped with what the queue reports: its result, its cost and the completions it
 * hands out.
 */
#include "net/stream/output_queue.h"

#include "net/limits.h"
#include "net/memory/shared_bytes.h"

#include <gtest/gtest.h>

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using Wrote = net::OutputQueue::Wrote;
// Passed as the byte limit of a write when the sink alone is to decide how much leaves.
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

/// A budget no queue of these tests reaches.
net::MemoryBudget& unbounded() {
    // Static, so it outlives the accounts that the tests build on it.
    static net::MemoryBudget budget(SIZE_MAX / 2);
    return budget;
}

/// A sink that takes what the test allows, call by call (all of it once the list is empty; none
/// is a full socket), and keeps what it took in order.
class FakeSink final : public net::OutputQueue::Sink {
public:
    // Answers as a gathering socket write does: the number of bytes taken, or -1 with errno set to
    // EAGAIN. The call is recorded before the allowance is applied, so refused calls count in
    // `gathered` and `mores` too.
    ssize_t send(const iovec* pieces, size_t count, bool more) override {
        gathered.push_back(count);
        mores.push_back(more);
        size_t offered = 0;
        for (size_t i = 0; i < count; ++i) {
            offered += pieces[i].iov_len;
        }
        const size_t take = allowance(offered);
        // A send that offers no bytes returns 0 and is no refusal. Without the second condition a
        // gather of empty strings would look like a full socket.
        if (take == 0 && offered != 0) {
            errno = EAGAIN;
            return -1;
        }
        // Spreads the taken bytes over the pieces in order, so a call can end inside one: 5 bytes
        // of pieces sized 3 and 4 are the whole first and 2 of the second.
        size_t left = take;
        for (size_t i = 0; i < count && left != 0; ++i) {
            const size_t part = std::min(left, pieces[i].iov_len);
            got.append(static_cast<const char*>(pieces[i].iov_base), part);
            left -= part;
        }
        return static_cast<ssize_t>(take);
    }
    ssize_t sendFile(int fd, uint64_t offset, size_t length) override {
        ++fileCalls;
        const size_t take = allowance(length);
        // A file call has no exception for an empty offer as send has: a length of 0 is refused as
        // well.
        if (take == 0) {
            errno = EAGAIN;
            return -1;
        }
        std::string bytes(take, '\0');
        // pread reads at the given offset and ignores the descriptor's own position, which fileOf
        // leaves at the end of the file. At or past that end it returns 0 without an error, which
        // is how a file shorter than its promised range shows itself.
        const ssize_t read = ::pread(fd, bytes.data(), take, static_cast<off_t>(offset));
        got.append(bytes.data(), read > 0 ? static_cast<size_t>(read) : 0);
        return read;
    }

    /// Bytes each next call takes at most.
    std::deque<size_t> allow;
    std::string got;
    // Number of pieces offered to each send, in call order; file calls leave no entry.
    std::vector<size_t> gathered;
    // The `more` flag of each send, at the same index as in `gathered`.
    std::vector<bool> mores;
    // Counts refused file calls too.
    int fileCalls = 0;

private:
    // Uses up one entry for each call, whether send or sendFile. What an entry allows beyond the
    // offer is lost, not carried over: an entry of 510 against an offer of 10 takes 10, and the
    // next call starts with the next entry.
    size_t allowance(size_t offered) {
        if (allow.empty()) {
            return offered;
        }
        const size_t most = allow.front();
        allow.pop_front();
        return std::min(most, offered);
    }
};

/// A file holding `content`, already unlinked.
std::shared_ptr<const net::FileHandle> fileOf(const std::string& content) {
    // An array, not a pointer to a literal, because mkstemp writes the chosen name over the X's.
    char name[] = "/tmp/orvane-queue-XXXXXX";
    // The open descriptor keeps the content reachable after the unlink, and the system frees it
    // once the last descriptor closes, so no test has to remove a file.
    const int fd = ::mkstemp(name);
    ::unlink(name);
    if (fd < 0 ||
        ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        return nullptr;
    }
    return std::make_shared<net::FileHandle>(fd);
}

/// Writes until the queue is empty or the sink refuses for good; each refusal is a full socket
/// that gets room again.
Wrote drain(net::OutputQueue& queue, FakeSink& sink, bool endsAfter = false) {
    // An empty queue gives All without a write. The 1000 rounds bound a queue that makes no
    // progress; the result is then that of the last write, and Cut or Gated end the loop at once.
    Wrote wrote = Wrote::All;
    for (int i = 0; i < 1000 && !queue.empty(); ++i) {
        wrote = queue.write(sink, endsAfter, kNoLimit);
        if (wrote != Wrote::All && wrote != Wrote::Full) {
            break;
        }
        queue.sinkHasRoom();
    }
    return wrote;
}

/// A copy, shared bytes, bytes of their own and a file, each with a completion that notes its
/// name: the same bytes arrive whatever the sink takes at each call, completions in order and
/// once each, and the cost is back to zero.
TEST(OutputQueueTest, PartialWritesAtEveryBoundaryLoseAndRepeatNothing) {
    // The pieces are 3, 4, 2, 10 and 2 bytes long, 21 in all.
    const std::string file = "FILE-BYTES";
    const std::string all = "abc"
                            "defg"
                            "hi" +
                            file + "jk";
    // From 0, a refusal before anything was sent, to 21. The first send stops at the file and so
    // offers 9 bytes at most; boundaries further on are reached by the later calls, above all
    // those of one byte.
    for (size_t first = 0; first <= all.size(); ++first) {
        for (const size_t then : {size_t{1}, size_t{3}, all.size()}) {
            SCOPED_TRACE(::testing::Message() << "first " << first << ", then " << then);
            std::string spare;
            net::MemoryAccount account(unbounded(), net::kMemoryFloor);
            net::OutputQueue queue(spare, account);
            std::string done;
            queue.copy("abc", 3, [&] { done += "1"; });
            queue.push(std::make_shared<const std::string>("defg"), [&] { done += "2"; });
            queue.push(std::string("hi"), [&] { done += "3"; });
            queue.pushFile(fileOf(file), file.size(), [&] { done += "4"; });
            queue.copy("jk", 2, [&] { done += "5"; });
            // Each of the five entries costs its bytes plus one kChunkCost, and the file range
            // counts with its length although its bytes are not in memory.
            EXPECT_EQ(queue.cost(), all.size() + 5 * net::kChunkCost);
            FakeSink sink;
            sink.allow.push_back(first);
            // One byte at a time needs 21 calls after a refused first one, so 40 entries last to
            // the end and the sink does not fall back to taking everything.
            for (int i = 0; i < 40; ++i) {
                sink.allow.push_back(then);
            }
            EXPECT_EQ(drain(queue, sink), Wrote::All);
            // The queue does not run completions itself during a write: it collects them, and the
            // caller takes and runs them. A second take finds none, so each is handed out once.
            for (auto& completion : queue.takeCompleted()) {
                completion();
            }
            EXPECT_EQ(sink.got, all);
            EXPECT_EQ(done, "12345");
            EXPECT_TRUE(queue.takeCompleted().empty());
            EXPECT_EQ(queue.cost(), 0U);
            EXPECT_EQ(queue.sent(), all.size());
        }
    }
}

TEST(OutputQueueTest, SmallCopiesGatherIntoOnePieceWithinTheirLimits) {
    struct Case {
        const char* name;
        std::vector<size_t> copies; ///< sizes, each copied behind the last
        bool completionOnFirst;
        bool sharedBetween;
        size_t pieces; ///< what the first send gathers
    };
    const size_t spare = net::kSpareCapacity;
    // With sizes 100, 200 and 300 the copies share one piece of 600 bytes. A piece may be filled
    // to exactly kSpareCapacity; with 10 bytes left in it, a copy of 11 starts a second piece. A
    // completion has to fire when its own bytes are written, so nothing may be joined behind them.
    const Case cases[] = {
        {"pipelined heads", {100, 200, 300}, false, false, 1},
        {"up to the spare capacity", {spare - 10, 10}, false, false, 1},
        {"one byte past it", {spare - 10, 11}, false, false, 2},
        {"a completion ends the piece", {100, 200}, true, false, 2},
        {"shared bytes are never joined", {100, 200}, false, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string storage;
        net::MemoryAccount account(unbounded(), net::kMemoryFloor);
        net::OutputQueue queue(storage, account);
        std::string expected;
        bool first = true;
        for (const size_t size : c.copies) {
            // The letter follows from the length so far, so neighbouring copies differ: 100 bytes
            // of 'a', then 'w' (100 % 26 is 22), then 'o' (300 % 26 is 14). Copies joined in the
            // wrong order would show in the text.
            const std::string bytes(size, static_cast<char>('a' + expected.size() % 26));
            net::OutputQueue::Completion done;
            if (first && c.completionOnFirst) {
                done = [] {};
            }
            queue.copy(bytes.data(), bytes.size(), std::move(done));
            expected += bytes;
            if (first && c.sharedBetween) {
                queue.push(std::make_shared<const std::string>("S"), nullptr);
                expected += "S";
            }
            first = false;
        }
        FakeSink sink;
        EXPECT_EQ(queue.write(sink, false, kNoLimit), Wrote::All);
        // Stops the test here if nothing was sent, since front() of an empty vector is undefined.
        ASSERT_FALSE(sink.gathered.empty());
        EXPECT_EQ(sink.gathered.front(), c.pieces);
        EXPECT_EQ(sink.got, expected);
        EXPECT_EQ(queue.cost(), 0U);
    }
}

TEST(OutputQueueTest, OneSendGathersAtMostItsBuffersAndStopsAtAFile) {
    std::string spare;
    net::MemoryAccount account(unbounded(), net::kMemoryFloor);
    net::OutputQueue queue(spare, account);
    // Strings pushed whole keep a piece each, unlike small copies, so this is six pieces more than
    // one send may gather.
    const size_t count = net::kMaxGatheredBuffers + 6;
    for (size_t i = 0; i < count; ++i) {
        queue.push(std::string(1, 'x'), nullptr);
    }
    queue.pushFile(fileOf("ff"), 2, nullptr);
    queue.push(std::string("z"), nullptr);
    FakeSink sink;
    EXPECT_EQ(queue.write(sink, true, kNoLimit), Wrote::All);
    EXPECT_EQ(sink.got, std::string(count, 'x') + "ffz");
    // The sends carry the full gather, the 6 left before the file, and the "z" behind it; the file
    // goes by its own call in between. The first has `more` false although pieces follow it.
    ASSERT_EQ(sink.gathered.size(), 3U);
    EXPECT_EQ(sink.gathered[0], net::kMaxGatheredBuffers);
    EXPECT_EQ(sink.gathered[1], 6U);
    // Bytes before a file wait for it, and the last bytes before the end for the end.
    EXPECT_EQ(sink.mores, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(sink.fileCalls, 1);
}

TEST(OutputQueueTest, AFileCutShortStopsTheQueueAndItsCompletionNeverRuns) {
    std::string spare;
    net::MemoryAccount account(unbounded(), net::kMemoryFloor);
    net::OutputQueue queue(spare, account);
    bool fileDone = false;
    queue.push(std::string("head"), nullptr);
    // Promises 100 bytes of a file that holds 9. Sending "after" behind them would put it where a
    // receiver expects the missing 91, so the queue has to stop there.
    queue.pushFile(fileOf("only-this"), 100, [&] { fileDone = true; });
    queue.push(std::string("after"), nullptr);
    FakeSink sink;
    EXPECT_EQ(drain(queue, sink), Wrote::Cut);
    EXPECT_EQ(sink.got, "headonly-this");
    queue.drop();
    EXPECT_EQ(queue.cost(), 0U);
    EXPECT_TRUE(queue.takeCompleted().empty());
    EXPECT_FALSE(fileDone);
}

TEST(OutputQueueTest, DroppedPiecesFreeTheirBytesAndNeverComplete) {
    std::string spare;
    net::MemoryAccount account(unbounded(), net::kMemoryFloor);
    net::OutputQueue queue(spare, account);
    int written = 0;
    int dropped = 0;
    auto shared = std::make_shared<const std::string>(1000, 's');
    queue.push(std::string(10, 'w'), [&] { ++written; });
    queue.push(shared, [&] { ++dropped; });
    queue.pushFile(fileOf("file"), 4, [&] { ++dropped; });
    FakeSink sink;
    // The first send takes the 10 bytes of the first piece and half of the shared 1000; the next
    // call is refused, which ends the write with Full.
    sink.allow = {10 + 500, 0};
    EXPECT_EQ(queue.write(sink, false, kNoLimit), Wrote::Full);
    EXPECT_TRUE(queue.sinkFull());
    // The 500 unsent shared bytes, the 4 of the file and one record for each of the two; the
    // written piece's record is gone already.
    EXPECT_EQ(queue.cost(), 500 + 4 + 2 * net::kChunkCost);
    queue.drop();
    EXPECT_EQ(shared.use_count(), 1) << "the queue holds no reference once dropped";
    EXPECT_EQ(queue.cost(), 0U);
    EXPECT_TRUE(queue.empty());
    // The completion of the written piece was collected before the drop and outlives it.
    for (auto& completion : queue.takeCompleted()) {
        completion();
    }
    EXPECT_EQ(written, 1) << "what was written still completes";
    EXPECT_EQ(dropped, 0);
}

TEST(OutputQueueTest, AWriteStopsAtTheLimitOfWhatTheSinkMayTake) {
    std::string spare;
    net::MemoryAccount account(unbounded(), net::kMemoryFloor);
    net::OutputQueue queue(spare, account);
    const std::string content(5000, 'f');
    queue.pushFile(fileOf(content), content.size(), nullptr);
    FakeSink sink;
    sink.allow = {1000, 1000, 1000, 1000, 1000};
    // The limit is checked between calls, not used to shorten one: 1000 and 2000 are below 2500,
    // so a third call brings the total to 3000. The result is All although 2000 bytes remain, so
    // All means that nothing held the write up, not that the queue is empty.
    EXPECT_EQ(queue.write(sink, false, 2500), Wrote::All);
    EXPECT_EQ(queue.sent(), 3000U) << "the send that reaches the limit is the last";
    EXPECT_FALSE(queue.empty());
    EXPECT_EQ(queue.write(sink, false, kNoLimit), Wrote::All);
    EXPECT_EQ(sink.got, content);
    EXPECT_TRUE(queue.empty());
}

TEST(OutputQueueTest, AWrittenPieceLeavesItsStorageForTheNextCopy) {
    std::string spare;
    net::MemoryAccount account(unbounded(), net::kMemoryFloor);
    net::OutputQueue queue(spare, account);
    const std::string bytes(4000, 'c');
    queue.copy(bytes.data(), bytes.size(), nullptr);
    FakeSink sink;
    EXPECT_EQ(queue.write(sink, false, kNoLimit), Wrote::All);
    // The queue works on the caller's string by reference: storage of a written piece is moved
    // into `spare`, where a later copy can use it without allocating.
    EXPECT_GE(spare.capacity(), bytes.size());
    // A piece larger than the spare capacity gives its storage back instead.
    queue.push(std::string(net::kSpareCapacity + 1, 'L'), nullptr);
    spare = std::string();
    EXPECT_EQ(queue.write(sink, false, kNoLimit), Wrote::All);
    // Had the large piece's storage been kept, the capacity would be at least kSpareCapacity + 1.
    EXPECT_LT(spare.capacity(), net::kSpareCapacity);
}

/// Counts how often it was told that its gate opened.
struct CountingWaiter final : net::OutputGate::Waiter {
    void opened() override { ++told; }
    // A count rather than a flag, so that being told twice would show.
    int told = 0;
};

/// After a write stopped at `gate`: the writer waits until it opens, is told once, lets the gate
/// go as soon as it passes it, and sends the rest behind it: `all` in the end.
void expectPassedOnceOpen(net::OutputQueue& queue, FakeSink& sink,
                          const std::shared_ptr<net::OutputGate>& gate, const std::string& all) {
    // Has to come before the writes below, since each further send adds to `mores`.
    EXPECT_EQ(sink.mores, std::vector<bool>{false}) << "bytes before a gate do not wait";
    CountingWaiter waiter;
    queue.waitAtGate(waiter);
    EXPECT_EQ(queue.write(sink, false, kNoLimit), Wrote::Gated) << "still closed";
    // Waiters are told from within open(), so the count can be checked right after it.
    gate->open();
    EXPECT_EQ(waiter.told, 1);
    // The socket is full right behind the gate.
    sink.allow = {0};
    EXPECT_EQ(queue.write(sink, false, kNoLimit), Wrote::Full);
    // The one reference left is the caller's. When the same gate was queued twice, this also shows
    // that no second entry for it still sits further back.
    EXPECT_EQ(gate.use_count(), 1) << "a passed gate is let go at once";
    queue.sinkHasRoom();
    EXPECT_EQ(queue.write(sink, false, kNoLimit), Wrote::All);
    EXPECT_EQ(sink.got, all);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.cost(), 0U);
}

TEST(OutputQueueTest, TheWriterStopsAtAClosedGateAndPassesItOnceOpen) {
    struct Case {
        const char* name;
        bool openBefore;   ///< the gate is open when queued
        bool twice;        ///< the same gate is queued again behind the next bytes
        std::string first; ///< what the first write sends
        size_t cost;       ///< what the queue costs after it
    };
    // After "a" has left, the gate and "b" remain: 1 byte and two records. Queuing the same gate
    // again adds no entry, so "b" and "c" behind one gate are 2 bytes and three records, not four.
    // A gate that is open when queued leaves nothing to pay for or to stop at.
    const Case cases[] = {
        {"bytes behind a closed gate wait", false, false, "a", 1 + 2 * net::kChunkCost},
        {"an open gate queues nothing", true, false, "ab", 0},
        {"one entry for the same gate ahead", false, true, "a", 2 + 3 * net::kChunkCost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string spare;
        net::MemoryAccount account(unbounded(), net::kMemoryFloor);
        net::OutputQueue queue(spare, account);
        auto gate = std::make_shared<net::OutputGate>();
        if (c.openBefore) {
            gate->open();
        }
        queue.push(std::string("a"), nullptr);
        queue.pushGate(gate);
        queue.push(std::string("b"), nullptr);
        if (c.twice) {
            queue.pushGate(gate);
            queue.push(std::string("c"), nullptr);
        }
        FakeSink sink;
        const Wrote wrote = queue.write(sink, false, kNoLimit);
        EXPECT_EQ(sink.got, c.first);
        EXPECT_EQ(queue.cost(), c.cost);
        EXPECT_EQ(wrote, c.openBefore ? Wrote::All : Wrote::Gated);
        if (!c.openBefore) {
            expectPassedOnceOpen(queue, sink, gate, c.twice ? "abc" : "ab");
        }
    }
}

TEST(OutputQueueTest, ADroppedGateIsLetGoAndAWaiterThatWentIsNeverTold) {
    std::string spare;
    net::MemoryAccount account(unbounded(), net::kMemoryFloor);
    net::OutputQueue queue(spare, account);
    auto gate = std::make_shared<net::OutputGate>();
    queue.pushGate(gate);
    queue.push(std::string("behind"), nullptr);
    FakeSink sink;
    EXPECT_EQ(queue.write(sink, false, kNoLimit), Wrote::Gated);
    CountingWaiter stays;
    {
        // Destroyed while it still waits, before the gate opens. The gate must have forgotten it
        // by then, or open() would call into an object that is gone.
        CountingWaiter goes;
        queue.waitAtGate(goes);
        queue.waitAtGate(stays);
    }
    // Dropping the queue releases its reference to the gate but does not cancel the waiting:
    // `stays` is still told when the gate opens.
    queue.drop();
    EXPECT_EQ(gate.use_count(), 1);
    EXPECT_EQ(queue.cost(), 0U);
    gate->open();
    EXPECT_EQ(stays.told, 1);
    EXPECT_EQ(sink.got, "");
}

/// Heap bytes in use, mapped blocks included.
TEST(OutputQueueTest, ADrainedBurstGivesItsSlotsBack) {
    std::string spare;
    net::MemoryAccount account(unbounded(), net::kMemoryFloor);
    net::OutputQueue queue(spare, account);
    // The strings are empty, so this burst fills slots without adding payload, and the sink
    // answers an offer of no bytes with 0 instead of a refusal.
    constexpr size_t kPieces = 20000;
    for (size_t i = 0; i < kPieces; ++i) {
        queue.push(std::make_shared<const std::string>(), nullptr);
    }
    EXPECT_GE(queue.slots(), kPieces);
    FakeSink sink;
    EXPECT_EQ(queue.write(sink, false, kNoLimit), Wrote::All);
    EXPECT_TRUE(queue.empty());
    EXPECT_LE(queue.slots(), net::kRetainedQueueSlots) << "an idle connection holds no queue";
    EXPECT_EQ(account.held(), 0u);
}

// What the queue holds is charged to its account until written: bytes of its own and shared bytes
// in full (an echo, or bytes whose other holders may let them go at any time), bytes counted where
// they were made (the file cache, a broadcast) and a range of a file for their record only.
TEST(OutputQueueTest, WhatItHoldsIsChargedUntilWrittenAndSharedBytesCostTheirRecord) {
    std::string spare;
    // A floor of 0 here, where the other tests use kMemoryFloor; what is compared is the amount
    // held, before and after each push.
    net::MemoryAccount account(unbounded(), 0);
    net::OutputQueue queue(spare, account);
    const auto cached = net::SharedBytes::countedByMaker(std::string(50000, 'c'));
    // This reference stays alive throughout, so letting the queue's go would free nothing; the
    // bytes are charged in full all the same.
    const auto heldElsewhere = std::make_shared<const std::string>(40000, 'h');
    struct Case {
        const char* name;
        std::function<void()> push;
        // Bounds on the growth of the account for one push. Payload charged in full gets 512 bytes
        // of leeway for its record and for capacity beyond its size; entries charged for their
        // record alone must cost exactly kChunkCost.
        size_t least;
        size_t most;
    };
    // The copy takes its bytes from `cached` but is charged for all 3000, since the queue then has
    // storage of its own.
    const Case cases[] = {
        {"a copy", [&] { queue.copy(cached->data(), 3000, nullptr); }, 3000, 3000 + 512},
        {"bytes of its own", [&] { queue.push(std::string(20000, 'o'), nullptr); }, 20000,
         20000 + 512},
        {"a shared buffer only it holds",
         [&] { queue.push(std::make_shared<const std::string>(30000, 'e'), nullptr); }, 30000,
         30000 + 512},
        {"shared bytes another holds too", [&] { queue.push(heldElsewhere, nullptr); }, 40000,
         40000 + 512},
        {"bytes the cache counts", [&] { queue.push(cached, nullptr); }, net::kChunkCost,
         net::kChunkCost},
        {"a range of a file", [&] { queue.pushFile(fileOf("file bytes"), 10, nullptr); },
         net::kChunkCost, net::kChunkCost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases fill the same queue and nothing is written in between, so each is measured as
        // a difference from here.
        const size_t before = account.held();
        c.push();
        EXPECT_GE(account.held() - before, c.least);
        EXPECT_LE(account.held() - before, c.most);
        EXPECT_EQ(account.held(), queue.held());
    }
    FakeSink sink;
    // A result other than All ends the loop, and the check for an empty queue then reports what
    // was left.
    while (!queue.empty() && queue.write(sink, false, kNoLimit) == Wrote::All) {
    }
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(account.held(), 0u) << "written pieces give back what they held";

    queue.push(std::make_shared<const std::string>(30000, 'e'), nullptr);
    queue.drop();
    EXPECT_EQ(account.held(), 0u) << "so do dropped ones";
}

} // namespace
