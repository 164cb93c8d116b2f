#include "framework/trace/trace_writer.h"

#include "framework/limits.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstdio>

namespace {
char gNewline = '\n';

size_t headOf(char* out, size_t size, int opcode) {
    const int length = std::snprintf(out, size, "frame enter of type:%d\npayload is:", opcode);
    return static_cast<size_t>(length);
}
} // namespace

TraceWriter::TraceWriter(net::EventLoop& loop)
    : mLoop(loop), mAccount(TraceOutput::instance().budget(), 0, kTraceCredit, kTraceCredit),
      mChannel([this] {
          // On the output's writer thread: the worker takes it from here.
          if (!mWakePosted.exchange(true)) {
              mLoop.post([this] {
                  mWakePosted = false;
                  onWritten();
              });
          }
      }) {}

TraceWriter::~TraceWriter() {
    for (Held& held : mHeld) {
        held.gate->open();
    }
}

const std::shared_ptr<net::OutputGate>& TraceWriter::add(int opcode, std::string_view payload) {
    static const std::shared_ptr<net::OutputGate> kRefused;
    char head[48];
    const size_t headLength = headOf(head, sizeof head, opcode);
    const size_t size = headLength + payload.size() + 1;
    if (!mAccount.tryGrow(size)) {
        return kRefused;
    }
    if (payload.size() > kTraceCopiedPayload) {
        // Written from where it is, in one write with the lines before it.
        iovec pieces[] = {{mBatch.data(), mBatch.size()},
                          {head, headLength},
                          {const_cast<char*>(payload.data()), payload.size()},
                          {&gNewline, 1}};
        if (!mGate) {
            mGate = std::make_shared<net::OutputGate>();
        }
        mLastGate = mGate;
        const size_t total = mBatch.size() + size;
        sent(TraceOutput::instance().write(mChannel, pieces, 4, total), total);
        mBatch.clear();
        return mLastGate;
    }
    if (mBatch.size() + size > kTraceBatchKept) {
        // A batch stays below the size it keeps its storage at.
        flush();
    }
    if (mBatch.empty()) {
        mGate = std::make_shared<net::OutputGate>();
        mLastGate = mGate;
        // Written once the turn's events are handled: every connection of the turn has queued
        // its echoes behind the gate by then, and they leave after it in the same turn.
        mLoop.scheduler().afterReads(mFlushJob);
    }
    if (mBatch.capacity() < mBatch.size() + size) {
        // Grown by doubling, but never past the size it is kept at.
        mBatch.reserve(
            std::min(kTraceBatchKept, std::max(2 * mBatch.capacity(), mBatch.size() + size)));
    }
    mBatch.append(head, headLength).append(payload).push_back('\n');
    if (mBatch.size() >= kTraceGathered && mBatch.size() - size < kTraceGathered) {
        // Enough to pay for its write: it goes once this event is handled, and its echoes
        // with it, rather than after every other connection of a long turn.
        mFlushJob.cancel();
        mLoop.soon(mFlushJob);
    }
    return mLastGate;
}

void TraceWriter::whenRoom(std::function<void()> retry) {
    mWaitingForRoom.push_back(std::move(retry));
    TraceOutput::instance().wantRoom(mChannel);
}

void TraceWriter::flush() {
    if (mBatch.empty()) {
        return;
    }
    iovec piece{mBatch.data(), mBatch.size()};
    sent(TraceOutput::instance().write(mChannel, &piece, 1, mBatch.size()), mBatch.size());
    mBatch.clear();
    if (mBatch.capacity() > kTraceBatchKept) {
        std::string().swap(mBatch);
    }
}

void TraceWriter::sent(TraceOutput::Ticket ticket, size_t bytes) {
    std::shared_ptr<net::OutputGate> gate = std::move(mGate);
    mGate = nullptr;
    if (ticket == 0) {
        mAccount.shrink(bytes);
        gate->open();
        return;
    }
    // The output gives their budget back once they are out, and their echoes wait for their
    // lines: the gate opens once the ticket is out.
    mAccount.handOver(bytes);
    mHeld.push_back({ticket, std::move(gate)});
}

void TraceWriter::onWritten() {
    const TraceOutput::Ticket upTo = mChannel.writtenUpTo();
    while (!mHeld.empty() && mHeld.front().ticket <= upTo) {
        const std::shared_ptr<net::OutputGate> gate = std::move(mHeld.front().gate);
        mHeld.pop_front();
        gate->open();
    }
    // Room was made: the messages kept back come again, in the order they came.
    auto waiting = std::move(mWaitingForRoom);
    mWaitingForRoom.clear();
    for (auto& retry : waiting) {
        retry();
    }
}
