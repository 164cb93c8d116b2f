#include "net/loop/turn_scheduler.h"

#include "net/limits.h"

#include <algorithm>
#include <utility>

namespace net {

TurnScheduler::ReadGrant::ReadGrant(TurnScheduler& scheduler, Stream& stream, bool owed)
    : mScheduler(scheduler), mStream(stream), mOwed(owed), mWithinShare(scheduler.readShareLeft()) {
}

bool TurnScheduler::ReadGrant::take() {
    if (!std::exchange(mLooked, false)) {
        mWithinShare = mScheduler.readShareLeft();
    }
    if (mStream.mReads == kMaxReadsPerTurn || (!mOwed && !mWithinShare)) {
        return false;
    }
    mTookShare = mTookShare || !mOwed;
    mOwed = false;
    ++mStream.mReads;
    return true;
}

void TurnScheduler::WriteGrant::sent(uint64_t bytes) { mStream.mSent += bytes; }

void TurnScheduler::addPriority(Watcher& watcher, bool shared, uint32_t unseen) {
    const auto listed = std::find_if(mPriority.begin(), mPriority.end(),
                                     [&](const Priority& p) { return p.watcher == &watcher; });
    if (listed == mPriority.end()) {
        mPriority.push_back({&watcher, shared, unseen});
    }
}

void TurnScheduler::removePriority(Watcher& watcher) {
    std::erase_if(mPriority, [&](const Priority& p) { return p.watcher == &watcher; });
}

void TurnScheduler::readable(Stream& stream) {
    stream.enter(mTurn);
    grantRead(stream, stream.mReads == 0);
}

void TurnScheduler::readyToRead(Stream& stream) {
    if (!stream.mReadLink.is_linked()) {
        mReadFirst.push_back(stream);
    }
}

void TurnScheduler::wantsToWrite(Stream& stream) {
    if (!stream.mWriteLink.is_linked()) {
        mWriteSoon.push_back(stream);
    }
}

void TurnScheduler::soon(Job& job) {
    if (!job.isQueued()) {
        mSoon.push_back(job);
    }
}

void TurnScheduler::afterReads(Job& job) {
    if (!job.isQueued()) {
        (mReadsDone ? mSoon : mAfterReads).push_back(job);
    }
}

bool TurnScheduler::owesWork() const {
    return !mReadFirst.empty() || !mReadAfter.empty() || !mWriteThisTurn.empty() ||
           !mWriteNextTurn.empty() || !mWriteSoon.empty() || !mSoon.empty() || !mAfterReads.empty();
}

void TurnScheduler::grantRead(Stream& stream, bool owed) {
    ReadGrant grant(*this, stream, owed);
    if (stream.readGranted(grant) == Stream::Outcome::CutShort && !stream.mReadLink.is_linked()) {
        // Those that got nothing of a share go first in the next.
        (grant.mTookShare ? mReadAfter : mReadFirst).push_back(stream);
    }
}

void TurnScheduler::grantWrite(Stream& stream) {
    stream.enter(mTurn);
    // Within the turn's share a stream sends up to its bytes per turn; beyond it, one send if it
    // sent nothing yet, so a turn with thousands of fast readers stays short.
    const uint64_t left = kMaxWritePerTurn - std::min<uint64_t>(stream.mSent, kMaxWritePerTurn);
    WriteGrant grant(stream, mNow() < mWriteUntil ? left : stream.mSent == 0 ? 1 : 0);
    if (stream.writeGranted(grant) == Stream::Outcome::CutShort && !stream.mWriteLink.is_linked()) {
        mWriteNextTurn.push_back(stream);
    }
}

void TurnScheduler::drain() {
    while (!mSoon.empty() || !mWriteSoon.empty()) {
        if (!mSoon.empty()) {
            Job& job = mSoon.front();
            mSoon.pop_front();
            job.run();
            continue;
        }
        // After the jobs: a gate they opened lets the stream's output go in the same write.
        Stream& stream = mWriteSoon.front();
        mWriteSoon.pop_front();
        grantWrite(stream);
    }
}

void TurnScheduler::runTurn(Phases& phases, std::span<Ready> ready) {
    ++mTurn;
    mReadsDone = false;
    mWriteThisTurn.splice(mWriteThisTurn.end(), mWriteNextTurn);
    const size_t count = phases.wait(!owesWork(), ready);
    const std::span<Ready> came = ready.first(count);
    const bool batchFull = count == ready.size();
    // A turn that may run long (its batch full, or reads left for later) lets the shared
    // priority watchers go first too: new connections are taken before the turn's reading.
    const bool longTurn = batchFull || !mReadFirst.empty() || !mReadAfter.empty();
    handPriority(came, batchFull, longTurn);
    const Clock::time_point start = mNow();
    mReadUntil = start + kReadTimePerTurn;
    mWriteUntil = start + kWriteTimePerTurn;
    readLeftForLater(longTurn);
    for (size_t i = 0; i < came.size(); ++i) {
        if (came[i].watcher == nullptr) {
            continue;
        }
        came[i].watcher->onEvents(came[i].events);
        drain();
        if ((i + 1) % kEventsBetweenPriorityCalls == 0) {
            lookAgain(longTurn);
        }
    }
    mReadsDone = true;
    mSoon.splice(mSoon.end(), mAfterReads);
    drain();
    phases.runPosted();
    drain();
    phases.runExpired();
    drain();
    while (!mWriteThisTurn.empty()) {
        Stream& stream = mWriteThisTurn.front();
        mWriteThisTurn.pop_front();
        grantWrite(stream);
        drain();
    }
}

void TurnScheduler::handPriority(std::span<Ready> ready, bool batchFull, bool shared) {
    // By index: a watcher may stop watching while it is handled. One passed over that way has
    // its events handled with the others.
    for (size_t w = 0; w < mPriority.size(); ++w) {
        const Priority priority = mPriority[w];
        if (priority.shared && !shared) {
            continue;
        }
        // A full batch may have left its events in the kernel's ready list, behind streams
        // that became ready before it did.
        uint32_t got = batchFull ? priority.unseen : 0U;
        for (Ready& event : ready) {
            if (event.watcher == priority.watcher) {
                got |= event.events;
                event.watcher = nullptr;
            }
        }
        if (got != 0) {
            priority.watcher->onEvents(got);
            drain();
        }
    }
}

void TurnScheduler::lookAgain(bool shared) {
    // By index: a watcher may stop watching while it is called.
    for (size_t w = 0; w < mPriority.size(); ++w) {
        if (shared || !mPriority[w].shared) {
            mPriority[w].watcher->onEvents(kLookAgain);
            drain();
        }
    }
}

void TurnScheduler::readLeftForLater(bool longTurn) {
    // Those that got nothing of a share before those that got some; what is cut again waits
    // for the next turn, behind those this turn did not reach.
    ReadList reading;
    reading.swap(mReadFirst);
    reading.splice(reading.end(), mReadAfter);
    for (int ran = 1; !reading.empty() && readShareLeft(); ++ran) {
        Stream& stream = reading.front();
        reading.pop_front();
        stream.enter(mTurn);
        grantRead(stream, false);
        drain();
        if (ran % kEventsBetweenPriorityCalls == 0) {
            lookAgain(longTurn);
        }
    }
    mReadFirst.splice(mReadFirst.begin(), reading);
}

} // namespace net
