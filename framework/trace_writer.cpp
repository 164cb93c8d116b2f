/*
 * Gathers trace lines into a batch and passes it to the shared output, keeping a connection's own
 * output back while its lines still wait there. Each message is charged to a budget first, then
 * appended or written at once. A write that gets queued leaves a ticket; when the output reports
 * progress, a job on the loop releases the sessions behind finished tickets and retries those
 * refused for lack of budget. The batch, owners and credit have no lock, so they belong to the
 * loop's thread.
 */
#include "framework/trace_writer.h"

#include "framework/limits.h"
#include "net/http_session.h"

#include <sys/uio.h>

#include <cstdio>

namespace {
char gNewline = '\n';

size_t headOf(char* out, size_t size, int opcode) {
    const int length = std::snprintf(out, size, "frame enter of type:%d\npayload is:", opcode);
    return static_cast<size_t>(length);
}
} // namespace

TraceWriter::TraceWriter(net::EventLoop& loop)
    : mLoop(loop), mChannel([this] {
          // On the output's writer thread: the worker takes it from here.
          if (!mWakePosted.exchange(true)) {
              mLoop.post([this] {
                  // Cleared before onWritten reads the counter, so a batch that gets out after
                  // that read posts a new wake-up instead of going unnoticed.
                  mWakePosted = false;
                  onWritten();
              });
          }
      }) {}

TraceWriter::~TraceWriter() {
    TraceOutput::instance().budget().give(mCredit);
    for (Held& held : mHeld) {
        for (auto& owner : held.owners) {
            if (auto session = owner.lock()) {
                session->releaseOutput();
            }
        }
    }
}

// Tries for a whole block so that later messages can be paid without the shared budget. With 100
// bytes of credit and 300 asked, 200 are missing: a larger block leaves kTraceCredit - 200 over,
// and if that is refused, taking exactly 200 leaves 0.
bool TraceWriter::admit(size_t bytes) {
    if (mCredit < bytes) {
        net::ByteBudget& budget = TraceOutput::instance().budget();
        const size_t missing = bytes - mCredit;
        if (budget.take(std::max(missing, kTraceCredit))) {
            mCredit += std::max(missing, kTraceCredit);
        } else if (budget.take(missing)) {
            mCredit += missing;
        } else {
            return false;
        }
    }
    mCredit -= bytes;
    return true;
}

void TraceWriter::credit(size_t bytes) {
    mCredit += bytes;
    // Trimming starts above two blocks and goes down to one, so credit hovering around one block
    // does not touch the shared budget.
    if (mCredit > 2 * kTraceCredit) {
        TraceOutput::instance().budget().give(mCredit - kTraceCredit);
        mCredit = kTraceCredit;
    }
}

bool TraceWriter::add(int opcode, std::string_view payload,
                      const std::shared_ptr<net::HttpSession>& session) {
    // The fixed text is 32 characters and an int prints as at most 11, so with the terminator 44
    // bytes are enough.
    char head[48];
    const size_t headLength = headOf(head, sizeof head, opcode);
    const size_t size = headLength + payload.size() + 1;
    if (!admit(size)) {
        mKeptBack.push_back(session);
        TraceOutput::instance().wantRoom(mChannel);
        return false;
    }
    if (payload.size() > kTraceCopiedPayload) {
        // Written from where it is, in one write with the lines before it.
        iovec pieces[] = {{mBatch.data(), mBatch.size()},
                          {head, headLength},
                          {const_cast<char*>(payload.data()), payload.size()},
                          {&gNewline, 1}};
        Owners owners = std::move(mOwners);
        mOwners.clear();
        if (owners.empty() || owners.back().lock() != session) {
            owners.push_back(session);
        }
        const size_t total = mBatch.size() + size;
        sent(TraceOutput::instance().write(mChannel, pieces, 4, total), total, std::move(owners));
        mBatch.clear();
        return true;
    }
    if (mBatch.size() + size > kTraceBatchKept) {
        // A batch stays below the size it keeps its storage at.
        flush();
    }
    if (mBatch.empty()) {
        mLoop.beforeWrites([this] { flush(); });
    }
    mBatch.append(head, headLength).append(payload).push_back('\n');
    // Only the last owner is compared: lines from A, A, B, A give the owners A, B, A, and A is
    // then held and released once per entry.
    if (mOwners.empty() || mOwners.back().lock() != session) {
        mOwners.push_back(session);
    }
    return true;
}

void TraceWriter::flush() {
    if (mBatch.empty()) {
        return;
    }
    iovec piece{mBatch.data(), mBatch.size()};
    sent(TraceOutput::instance().write(mChannel, &piece, 1, mBatch.size()), mBatch.size(),
         std::move(mOwners));
    mOwners.clear();
    mBatch.clear();
    if (mBatch.capacity() > kTraceBatchKept) {
        std::string().swap(mBatch);
    }
}

void TraceWriter::sent(TraceOutput::Ticket ticket, size_t bytes, Owners owners) {
    // Queued bytes are not credited here: the output gives them back itself once they are written,
    // and they would count twice.
    if (ticket == 0) {
        credit(bytes);
        return;
    }
    // Their echoes wait for their lines: nothing the connection sends may overtake them.
    for (auto& owner : owners) {
        if (auto session = owner.lock()) {
            session->holdOutput();
        }
    }
    mHeld.push_back({ticket, std::move(owners)});
}

void TraceWriter::onWritten() {
    const TraceOutput::Ticket upTo = mChannel.writtenUpTo();
    // Tickets are held in rising order, so the first one above upTo ends the walk: with 3, 5 and 8
    // held and upTo at 6, 3 and 5 go.
    while (!mHeld.empty() && mHeld.front().ticket <= upTo) {
        for (auto& owner : mHeld.front().owners) {
            if (auto session = owner.lock()) {
                session->releaseOutput();
            }
        }
        mHeld.pop_front();
    }
    // Room was made: the sessions kept back offer their message again, in the order they came.
    auto keptBack = std::move(mKeptBack);
    // Emptied before the retries, because add pushes a session that is refused again onto
    // mKeptBack, where it waits for the next round.
    mKeptBack.clear();
    for (auto& kept : keptBack) {
        if (auto session = kept.lock()) {
            session->offerKeptMessage();
        }
    }
}

void TraceWriter::write_now(int opcode, std::string_view payload) {
    char head[48];
    const size_t headLength = headOf(head, sizeof head, opcode);
    iovec pieces[] = {
        {head, headLength}, {const_cast<char*>(payload.data()), payload.size()}, {&gNewline, 1}};
    TraceOutput::instance().writeWaiting(pieces, 3);
}
