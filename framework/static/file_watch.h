#pragma once

#include "framework/limits.h"

#include <sys/inotify.h>

#include <cstdint>
#include <string>
#include <unordered_map>

/// The process's one inotify instance over the web root, and which record each of its watches
/// vouches for: nothing else. Not thread-safe: its owner serializes every call.
class FileWatch {
public:
    /// Adds a watch as inotify_add_watch(2) does; tests put failures in its place.
    using Adder = int (*)(int fd, const char* path, uint32_t mask);
    enum class Kind {
        /// A directory above the web root, watched for its own moves.
        Above,
        /// The web root or a directory below it.
        Directory,
        /// A file; the names of one inode share its watch.
        File,
    };
    /// What a record holds of its watch; only the watch changes it.
    struct Watched {
        explicit Watched(Kind what) : kind(what) {}
        Kind kind;
        /// Its watch descriptor, or -1.
        int wd = -1;
        /// The next name of the same watched file.
        Watched* nextOnWatch = nullptr;
    };

    explicit FileWatch(Adder adder);
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    /// Whether every change of the open file `fd` reaches inotify: made by this machine's kernel,
    /// which alone reports, so not on network and user-space file systems.
    static bool seesEveryChange(int fd);
    /// The inotify descriptor that loops poll, or -1 without inotify.
    int fd() const { return mFd; }
    /// Watches `path` with `mask` for `record`. False where it cannot: no inotify, a watch
    /// refused (the per-user limit), a missing entry, or an inode watched already for another
    /// record that cannot share it (a directory under two names, a file that is a directory).
    bool watch(Watched& record, const std::string& path, uint32_t mask);
    /// Ends `record`'s part of its watch; the watch goes with its last record.
    void unwatch(Watched& record);
    /// Ends every watch.
    void clear();
    /// Ends every watch and makes none again: reports were lost, so none can be trusted.
    void stop();
    /// Reads what the kernel reported, calling `each(event, record)` for each report, with the
    /// record its watch vouches for (nullptr for none), looked up just before the call. False
    /// when reading failed, and reports may be lost.
    template <typename Each>
    bool read(Each&& each);

private:
    /// Reads into `buffer`; how many bytes, 0 when nothing is left, -1 on a failure.
    long readSome(char* buffer, size_t size);
    Watched* find(int wd) const;

    Adder mAdder;
    int mFd;
    bool mStopped = false;
    std::unordered_map<int, Watched*> mWatches;
};

template <typename Each>
bool FileWatch::read(Each&& each) {
    alignas(inotify_event) char buffer[kWatchReadBytes];
    for (;;) {
        const long got = readSome(buffer, sizeof buffer);
        if (got <= 0) {
            return got == 0;
        }
        for (long at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            each(*event, find(event->wd));
            at += static_cast<long>(sizeof(inotify_event) + event->len);
        }
    }
}
