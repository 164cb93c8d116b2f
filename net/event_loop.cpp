/*
 * Drives one worker thread in turns: each waits in epoll, hands events to their watchers, runs
 * posted tasks, expired deadlines and owed read passes, then writes what is queued. Other threads
 * come in through post() and stop(), which share a locked task list, an atomic flag and a wake-up
 * descriptor; the other lists have no lock and belong to the loop's thread. Epoll and the flush
 * list hold bare pointers, so a released connection moves to a keep list that is emptied last.
 */
#include "net/event_loop.h"

#include "net/common_exception.h"
#include "net/limits.h"
#include "net/tcp_connection.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <malloc.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace net {

namespace {
// The wake-up descriptor's events carry no watcher.
constexpr uint64_t kWakeTag = 0;
} // namespace

EventLoop::EventLoop(DeadlineQueue::Now now)
    : mEpoll(::epoll_create1(EPOLL_CLOEXEC)), mWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      mDeadlines(std::move(now)) {
    if (mEpoll < 0 || mWake < 0) {
        throw CommonException(std::string("event loop: ") + std::strerror(errno));
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    // Watchers are registered by the address of a reference, which is never null, so zero cannot
    // be mistaken for one.
    event.data.u64 = kWakeTag;
    ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, mWake, &event);
}

EventLoop::~EventLoop() {
    // Closing drops each connection's hold on itself; by index, as closing releases it here.
    while (!mConnections.empty()) {
        // A copy, not a reference: close() may release the connection and change the vector under
        // it.
        const auto connection = mConnections.back();
        connection->close();
        if (!mConnections.empty() && mConnections.back() == connection) {
            mConnections.pop_back();
        }
    }
    mReadNext.clear();
    mKeep.clear();
    // mTrim is destroyed before mDeadlines, and an entry must not be linked when it goes.
    mDeadlines.cancel(mTrim);
    ::close(mWake);
    ::close(mEpoll);
}

bool EventLoop::inLoopThread() const {
    const std::thread::id owner = mThread.load(std::memory_order_relaxed);
    return owner == std::thread::id() || owner == std::this_thread::get_id();
}

void EventLoop::run() {
    mThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    while (!mStopped.load(std::memory_order_acquire)) {
        runTurn(Clock::duration::max());
    }
}

void EventLoop::stop() {
    mStopped.store(true, std::memory_order_release);
    // The empty task only ends the wait; runPosted() skips it. The flag is set first, or the loop
    // could wake, find it unset and sleep again.
    post(nullptr);
}

void EventLoop::post(Task task) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mPostedLock);
        // A list that is not empty has a wake-up written or about to be: three tasks posted before
        // the loop takes them cost one write.
        first = mPosted.empty();
        mPosted.push_back(std::move(task));
    }
    // One wake-up carries every task posted until the loop takes them.
    if (first) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t wrote = ::write(mWake, &one, sizeof one);
    }
}

void EventLoop::watch(int fd, Watcher& watcher) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &watcher;
    ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &event);
}

void EventLoop::unwatch(int fd) { ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::beforeWrites(Task task) { mBeforeWrites.push_back(std::move(task)); }

void EventLoop::flushAtTurnEnd(TcpConnection& connection) { mToFlush.push_back(&connection); }

void EventLoop::readNextTurn(std::shared_ptr<TcpConnection> connection) {
    mReadNext.push_back(std::move(connection));
}

void EventLoop::keepUntilTurnEnd(std::shared_ptr<void> object) {
    mKeep.push_back(std::move(object));
}

void EventLoop::adopt(std::shared_ptr<TcpConnection> connection) {
    connection->mLoopIndex = mConnections.size();
    mConnections.push_back(std::move(connection));
}

void EventLoop::release(TcpConnection& connection) {
    const size_t index = connection.mLoopIndex;
    // A released connection keeps its old index, which may be past the end or name another by now,
    // so a second release does nothing.
    if (index >= mConnections.size() || mConnections[index].get() != &connection) {
        return;
    }
    // Freed at the end of the turn at the earliest: events and flushes may still name it.
    mKeep.push_back(std::move(mConnections[index]));
    // The last connection fills the gap: releasing index 1 of 4 moves index 3 to 1 and updates its
    // mLoopIndex. The last one itself needs no move.
    if (index + 1 != mConnections.size()) {
        mConnections[index] = std::move(mConnections.back());
        mConnections[index]->mLoopIndex = index;
    }
    mConnections.pop_back();
}

char* EventLoop::receiveBuffer(size_t size) {
    if (mReceiveSize < size) {
        // The old contents are not carried over, and pointers handed out before are dead.
        mReceive.reset(new char[size]);
        mReceiveSize = size;
    }
    return mReceive.get();
}

void EventLoop::trimMemorySoon() {
    // Further calls do not push a pending trim back.
    if (!mTrim.isScheduled()) {
        mDeadlines.schedule(mTrim, kMemoryTrimDelay);
    }
}

void EventLoop::Trim::onDeadline() { malloc_trim(0); }

void EventLoop::runTurn(Clock::duration maxWait) {
    int timeoutMs = 0;
    if (mReadNext.empty()) {
        auto wait = maxWait;
        const auto next = mDeadlines.next();
        if (next != Clock::time_point::max()) {
            // A deadline already past gives zero; a negative timeout would make epoll wait without
            // limit.
            wait = std::min(wait, std::max(next - mDeadlines.now(), Clock::duration::zero()));
        }
        // Rounded up: waking early for a deadline would only mean another wait.
        timeoutMs =
            wait == Clock::duration::max()
                ? -1
                : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    }

    std::array<epoll_event, kEventsPerWait> events;
    // On failure, such as an interrupting signal, count is -1: no event is handled, but the rest
    // of the turn still runs.
    const int count =
        ::epoll_wait(mEpoll, events.data(), static_cast<int>(events.size()), timeoutMs);
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeTag) {
            uint64_t ignored = 0;
            [[maybe_unused]] const ssize_t got = ::read(mWake, &ignored, sizeof ignored);
            continue;
        }
        static_cast<Watcher*>(events[i].data.ptr)->onEvents(events[i].events);
    }
    runPosted();
    mDeadlines.expire();

    // Passes owed from earlier turns; a connection that owes another waits for the next turn.
    mReading.swap(mReadNext);
    for (const auto& connection : mReading) {
        connection->readAgain();
    }
    mReading.clear();
    endTurn();
}

void EventLoop::runPosted() {
    {
        // Tasks run outside the lock, so they may post; what they post lands in the emptied
        // mPosted, wakes the loop again and runs next turn.
        std::lock_guard<std::mutex> lock(mPostedLock);
        mRunning.swap(mPosted);
    }
    for (Task& task : mRunning) {
        if (task) {
            task();
        }
    }
    mRunning.clear();
}

void EventLoop::runBeforeWrites() {
    // By index: a hook may add another.
    for (size_t i = 0; i < mBeforeWrites.size(); ++i) {
        mBeforeWrites[i]();
    }
    mBeforeWrites.clear();
}

void EventLoop::endTurn() {
    runBeforeWrites();
    for (size_t i = 0; i < mToFlush.size(); ++i) {
        mToFlush[i]->flush();
    }
    mToFlush.clear();
    // Last, since the flushes above may still name connections released in this turn.
    mKeep.clear();
}

} // namespace net
