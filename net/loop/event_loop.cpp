#include "net/loop/event_loop.h"

#include "net/limits.h"
#include "net/loop/common_exception.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>

namespace net {

namespace {
// The wake-up descriptor's events carry no watcher.
constexpr uint64_t kWakeTag = 0;
// An event a watcher that goes first has had already; no watcher lives at this address.
constexpr uint64_t kHandledTag = 1;

/// Hands each watcher of `first` its events of the batch, and marks them handled.
void runFirst(const std::vector<EventLoop::Watcher*>& first, epoll_event* events, int count) {
    // A full batch may have left a watcher's events in the kernel's ready list, behind
    // connections that became ready before it did.
    const uint32_t unseen = count == kEventsPerWait ? uint32_t{EPOLLIN} : 0U;
    // By index: a watcher may stop watching while it is handled. One passed over that way has
    // its events handled with the others.
    for (size_t w = 0; w < first.size(); ++w) {
        EventLoop::Watcher* watcher = first[w];
        uint32_t got = unseen;
        for (int i = 0; i < count; ++i) {
            if (events[i].data.ptr == watcher) {
                got |= events[i].events;
                events[i].data.u64 = kHandledTag;
            }
        }
        if (got != 0) {
            watcher->onEvents(got);
        }
    }
}
} // namespace

EventLoop::EventLoop(DeadlineQueue::Now now)
    : mEpoll(::epoll_create1(EPOLL_CLOEXEC)), mWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      mHandle(std::make_shared<LoopHandle>(*this)), mDeadlines(std::move(now)) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = kWakeTag;
    if (mEpoll < 0 || mWake < 0 || ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, mWake, &event) != 0) {
        const int error = errno;
        ::close(mWake);
        ::close(mEpoll);
        throw CommonException(std::string("event loop: ") + std::strerror(error));
    }
}

EventLoop::~EventLoop() {
    // Whatever holds the handle posts nothing more.
    mHandle->detach();
    // Each eviction unlinks its resident, whatever else it does.
    while (!mResidents.empty()) {
        mResidents.front().evict();
    }
    // Tasks never run now may hold connections, whose end needs the deadline queue.
    mPosted.clear();
    mRunning.clear();
    mKeep.clear();
    mLocal.reset();
    ::close(mWake);
    ::close(mEpoll);
}

bool EventLoop::inLoopThread() const {
    const std::thread::id owner = mThread.load(std::memory_order_relaxed);
    return owner == std::thread::id() || owner == std::this_thread::get_id();
}

void EventLoop::run() {
    mThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    mHandle->running();
    while (!mStopped.load(std::memory_order_acquire)) {
        runTurn(Clock::duration::max());
    }
    mHandle->stopped();
    // What it left may be closed from the thread that stopped it.
    mThread.store(std::thread::id(), std::memory_order_relaxed);
}

void EventLoop::stop() {
    mStopped.store(true, std::memory_order_release);
    post(nullptr);
}

void EventLoop::post(Task task) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mPostedLock);
        first = mPosted.empty();
        mPosted.push_back(std::move(task));
    }
    // One wake-up carries every task posted until the loop takes them.
    if (first) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t wrote = ::write(mWake, &one, sizeof one);
    }
}

bool EventLoop::watch(int fd, Watcher& watcher) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &watcher;
    return ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EventLoop::watchShared(int fd, Watcher& watcher) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE | EPOLLET;
    event.data.ptr = &watcher;
    if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        return false;
    }
    // Watched anew each time it goes to the back of the line: listed once.
    if (std::find(mSharedFirst.begin(), mSharedFirst.end(), &watcher) == mSharedFirst.end()) {
        mSharedFirst.push_back(&watcher);
    }
    return true;
}

bool EventLoop::watchFirst(int fd, Watcher& watcher) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.ptr = &watcher;
    if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        return false;
    }
    mFirst.push_back(&watcher);
    return true;
}

void EventLoop::unwatch(int fd) { ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::unwatchFirst(int fd, Watcher& watcher) {
    unwatch(fd);
    std::erase(mFirst, &watcher);
    std::erase(mSharedFirst, &watcher);
}

void EventLoop::atTurnEnd(Job& job) {
    if (!job.isQueued()) {
        mAtTurnEnd.push_back(job);
    }
}

void EventLoop::soon(Job& job) {
    if (!job.isQueued()) {
        mSoon.push_back(job);
    }
}

void EventLoop::runSoon() {
    while (!mSoon.empty()) {
        Job& job = mSoon.front();
        mSoon.pop_front();
        job.run();
    }
}

void EventLoop::nextTurn(Job& job) {
    if (!job.isQueued()) {
        mNextTurn.push_back(job);
    }
}

void EventLoop::retryLater(Job& job) {
    if (!job.isQueued()) {
        mRetry.push_back(job);
        if (!mRetryTimer.isScheduled()) {
            mDeadlines.schedule(mRetryTimer, kMemoryRetryPause);
        }
    }
}

void EventLoop::readLater(Job& job, bool tookShare) {
    if (!job.isQueued()) {
        (tookShare ? mReadLaterAfter : mReadLater).push_back(job);
    }
}

void EventLoop::keepUntilTurnEnd(std::shared_ptr<void> object) {
    mKeep.push_back(std::move(object));
}

void EventLoop::adopt(Resident& resident) { mResidents.push_back(resident); }

char* EventLoop::receiveBuffer(size_t size) {
    if (mReceiveSize < size) {
        mReceive.reset(new char[size]);
        mReceiveSize = size;
    }
    return mReceive.get();
}

std::string& EventLoop::scratch() {
    // Shared by every connection of the loop: only its own thread may use it.
    assert(inLoopThread());
    return mScratch;
}

void EventLoop::runAll(JobList& list) {
    JobList running;
    running.swap(list);
    while (!running.empty()) {
        Job& job = running.front();
        running.pop_front();
        job.run();
        runSoon();
    }
}

void EventLoop::runTurn(Clock::duration maxWait) {
    ++mTurn;
    mThisTurn.swap(mNextTurn);
    std::array<epoll_event, kEventsPerWait> events;
    const int count = ::epoll_wait(mEpoll, events.data(), static_cast<int>(events.size()),
                                   waitMilliseconds(maxWait));
    if (!mFirst.empty()) {
        runFirst(mFirst, events.data(), count);
    }
    // A shared socket's watcher goes first only in a turn that may run long: in a short one the
    // kernel's order costs a new connection nothing, and accepting first would only cut the
    // listener's batches smaller (an empty accept and a re-arm each).
    const bool mayRunLong =
        count == kEventsPerWait || !mReadLater.empty() || !mReadLaterAfter.empty();
    if (mayRunLong && !mSharedFirst.empty()) {
        runFirst(mSharedFirst, events.data(), count);
    }
    mReadUntil = mDeadlines.now() + kReadTimePerTurn;
    readLeftForLater();
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeTag) {
            uint64_t ignored = 0;
            [[maybe_unused]] const ssize_t got = ::read(mWake, &ignored, sizeof ignored);
            continue;
        }
        if (events[i].data.u64 == kHandledTag) {
            continue;
        }
        static_cast<Watcher*>(events[i].data.ptr)->onEvents(events[i].events);
        runSoon();
        if ((i + 1) % kEventsBetweenFirst == 0) {
            callFirst(mayRunLong);
        }
    }
    runSoon();
    runPosted();
    runSoon();
    mDeadlines.expire();
    runSoon();
    mTimers.expire(mDeadlines.now());
    runSoon();
    runAll(mThisTurn);
    runAll(mAtTurnEnd);
    mKeep.clear();
}

int EventLoop::waitMilliseconds(Clock::duration maxWait) const {
    if (!mThisTurn.empty() || !mAtTurnEnd.empty() || !mReadLater.empty() ||
        !mReadLaterAfter.empty()) {
        return 0;
    }
    auto wait = maxWait;
    const auto next = std::min(mDeadlines.next(), mTimers.next());
    if (next != Clock::time_point::max()) {
        wait = std::min(wait, std::max(next - mDeadlines.now(), Clock::duration::zero()));
    }
    // Rounded up: waking early for a deadline would only mean another wait.
    return wait == Clock::duration::max()
               ? -1
               : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

void EventLoop::readLeftForLater() {
    // Those cut short go on first, the ones that got nothing of the share before those that got
    // some; what they cut again waits for the next turn, behind those this turn did not reach.
    JobList reading;
    reading.swap(mReadLater);
    reading.splice(reading.end(), mReadLaterAfter);
    for (int ran = 1; !reading.empty() && mayReadMore(); ++ran) {
        Job& job = reading.front();
        reading.pop_front();
        job.run();
        runSoon();
        if (ran % kEventsBetweenFirst == 0) {
            callFirst(true);
        }
    }
    mReadLater.splice(mReadLater.begin(), reading);
}

void EventLoop::callFirst(bool shared) {
    // By index: a watcher may stop watching while it is called.
    for (size_t w = 0; w < mFirst.size(); ++w) {
        mFirst[w]->onEvents(kLook);
        runSoon();
    }
    for (size_t w = 0; shared && w < mSharedFirst.size(); ++w) {
        mSharedFirst[w]->onEvents(kLook);
        runSoon();
    }
}

void EventLoop::runPosted() {
    {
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

} // namespace net
