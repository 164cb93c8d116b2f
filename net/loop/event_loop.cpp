#include "net/loop/event_loop.h"

#include "net/limits.h"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cassert>

namespace net {

EventLoop::EventLoop(DeadlineQueue::Now now)
    : mBackend(LoopBackend::create()), mHandle(std::make_shared<LoopHandle>(*this)),
      mDeadlines(now), mScheduler(std::move(now)) {}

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
}

bool EventLoop::inLoopThread() const {
    const std::thread::id owner = mThread.load(std::memory_order_relaxed);
    return owner == std::thread::id() || owner == std::this_thread::get_id();
}

void EventLoop::run() {
    mThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    mHandle->running();
    while (!mStopped.load(std::memory_order_acquire)) {
        turn(Clock::duration::max());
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
        mBackend->wake();
    }
}

bool EventLoop::watchShared(int fd, Watcher& watcher) {
    if (!mBackend->watch(fd, watcher, EPOLLIN | EPOLLEXCLUSIVE | EPOLLET)) {
        return false;
    }
    // Watched anew each time it goes to the back of the line: listed once.
    mScheduler.addPriority(watcher, true, EPOLLIN);
    return true;
}

bool EventLoop::watchPriority(int fd, Watcher& watcher) {
    if (!mBackend->watch(fd, watcher, EPOLLIN | EPOLLET)) {
        return false;
    }
    mScheduler.addPriority(watcher, false, EPOLLIN);
    return true;
}

void EventLoop::unwatch(int fd) { mBackend->unwatch(fd); }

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
    turn(maxWait);
    // What the turn sent has left when it returns; run() leaves that to its next wait.
    mBackend->submit();
}

void EventLoop::turn(Clock::duration maxWait) {
    mMaxWait = maxWait;
    std::array<TurnScheduler::Ready, kEventsPerWait> ready;
    mScheduler.runTurn(*this, ready);
    mKeep.clear();
}

size_t EventLoop::wait(bool block, std::span<TurnScheduler::Ready> ready) {
    // The wake-up takes a place as a handled event: a full batch still shows as full.
    return mBackend->wait(block ? waitMilliseconds(mMaxWait) : 0, ready);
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
