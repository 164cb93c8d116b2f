#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace net {

/// Frees large mapped buffers on a thread apart from the workers, at a pace. Each unmapping
/// interrupts every CPU that runs one of the process's threads, so a burst freed by the worker
/// that closed their connections, or freed apart at full speed, keeps that worker's other
/// connections waiting; paced at kUnmappedPerMillisecond, no worker notices.
class MemoryReleaser {
public:
    /// Never destroyed: a buffer may be given back at any time, the process's own end included.
    static MemoryReleaser& instance();
    MemoryReleaser(const MemoryReleaser&) = delete;
    MemoryReleaser& operator=(const MemoryReleaser&) = delete;

    /// Takes `storage` and frees it soon; at once when no thread could be had.
    void release(std::string&& storage);

private:
    MemoryReleaser();
    void run();

    std::mutex mLock;
    std::condition_variable mWake;
    std::vector<std::string> mPending;
    bool mRunning = false;
};

} // namespace net
