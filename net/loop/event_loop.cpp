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
} // namespace

EventLoop::EventLoop(DeadlineQueue::Now now)
    : mEpoll(::epoll_create1(EPOLL_CLOEXEC)), mWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      mHandle(std::make_shared<LoopHandle>(*this)), mDeadlines(now), mScheduler(std::move(now)) {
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
    mScheduler.addPriority(watcher, true, EPOLLIN);
    return true;
}

bool EventLoop::watchPriority(int fd, Watcher& watcher) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.ptr = &watcher;
    if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        return false;
    }
    mScheduler.addPriority(watcher, false, EPOLLIN);
    return true;
}

void EventLoop::unwatch(int fd) { ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::unwatchPriority(int fd, Watcher& watcher) {
    unwatch(fd);
    mScheduler.removePriority(watcher);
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

void EventLoop::runTurn(Clock::duration maxWait) {
    mMaxWait = maxWait;
    std::array<TurnScheduler::Ready, kEventsPerWait> ready;
    mScheduler.runTurn(*this, ready);
    mKeep.clear();
}

size_t EventLoop::wait(bool block, std::span<TurnScheduler::Ready> ready) {
    std::array<epoll_event, kEventsPerWait> events;
    const int count = ::epoll_wait(mEpoll, events.data(), static_cast<int>(ready.size()),
                                   block ? waitMilliseconds(mMaxWait) : 0);
    size_t filled = 0;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeTag) {
            uint64_t ignored = 0;
            [[maybe_unused]] const ssize_t got = ::read(mWake, &ignored, sizeof ignored);
        }
        // The wake-up takes a place as a handled event: a full batch still shows as full.
        ready[filled++] = {static_cast<Watcher*>(events[i].data.ptr), events[i].events};
    }
    return filled;
}

void EventLoop::runExpired() {
    mDeadlines.expire();
    mTimers.expire(mDeadlines.now());
}

int EventLoop::waitMilliseconds(Clock::duration maxWait) const {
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
