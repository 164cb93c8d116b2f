#pragma once

#include "framework/file_watch.h"
#include "framework/limits.h"
#include "net/deadline_queue.h"
#include "net/event_loop.h"
#include "net/file_handle.h"

#include <boost/intrusive/list.hpp>

#include <sys/inotify.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

/// Opens the files that requests name, and keeps for the next request of the same worker what
/// that request needs: a small file's contents, a larger file's open descriptor and size. What is
/// kept goes as soon as the worker's FileWatch reports a change of the file, of its name or of a
/// directory on the way to it, so a hit costs no system call. A file that cannot be watched (no
/// inotify, the watch limit, a symbolic link, a network file system, whose changes made elsewhere
/// inotify never sees) is checked with a stat on every request instead: a
/// copy is served only while the stat shows the very same, unchanged file (device, inode, size,
/// modification and change times), and kept only once its last change is older than any file
/// system's timestamp granularity. One per worker: no lock.
class FileContentCache {
public:
    /// What a path gives: nothing servable, the whole contents, or an open file of `size` bytes.
    /// A file that exists but cannot be opened now (out of descriptors or memory, an I/O error)
    /// is `unavailable`, with the error: it is not gone, and a later request may get it.
    struct File {
        bool servable = false;
        std::shared_ptr<const std::string> bytes;
        std::shared_ptr<const net::FileHandle> handle;
        uint64_t size = 0;
        bool unavailable = false;
        int error = 0;
    };
    /// Opens a file as open(2) does; tests put failures in its place.
    using Opener = int (*)(const char* path, int flags);
    /// How many descriptors are kept, and for how long unused; tests make them small.
    struct Limits {
        size_t descriptors = kKeptDescriptorsPerWorker;
        std::chrono::steady_clock::duration idle = kKeptDescriptorIdle;
    };

    /// Watches on `loop`, whose thread alone may use it; `adder` adds the inotify watches.
    explicit FileContentCache(net::EventLoop& loop, Opener opener = &openFile,
                              FileWatch::Adder adder = &::inotify_add_watch);
    FileContentCache(net::EventLoop& loop, Opener opener, FileWatch::Adder adder, Limits limits);
    ~FileContentCache();
    FileContentCache(const FileContentCache&) = delete;
    FileContentCache& operator=(const FileContentCache&) = delete;

    /// The regular file `root` + `name` (symbolic links followed), read now or from what this
    /// worker kept.
    File open(const std::string& root, const std::string& name);
    /// The regular file at `path`, read now and kept nowhere: where there is no worker's cache.
    static File read(const std::string& path);
    /// Whether open(2) failing with `error` leaves the file servable later.
    static bool isTransient(int error);

private:
    using AutoUnlink = boost::intrusive::link_mode<boost::intrusive::auto_unlink>;

    /// What is kept of one name.
    struct Entry final : net::DeadlineQueue::Entry {
        explicit Entry(FileContentCache& owner) : cache(owner) {}
        /// Cancels its deadline; leaves the list of kept descriptors by itself.
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        /// Unused for the idle limit: given back.
        void onDeadline() override;

        FileContentCache& cache;
        const std::string* name = nullptr;
        /// Valid until a report says otherwise; else until a stat shows another file.
        bool watched = false;
        std::shared_ptr<const std::string> bytes;
        std::shared_ptr<const net::FileHandle> handle;
        uint64_t size = 0;
        /// What the stat of a file not watched showed when it was read.
        struct stat status {};
        boost::intrusive::list_member_hook<AutoUnlink> recent;
    };
    using Recent = boost::intrusive::list<
        Entry,
        boost::intrusive::member_hook<Entry, boost::intrusive::list_member_hook<AutoUnlink>,
                                      &Entry::recent>,
        boost::intrusive::constant_time_size<false>>;

    static int openFile(const char* path, int flags);
    /// The whole contents of `fd` when small, else the open file; `status` is its fstat then.
    /// With `settled`, also whether the contents may be kept without a watch.
    static File readOpen(int fd, struct stat& status, bool* settled = nullptr);
    static bool sameFile(const struct stat& kept, const struct stat& status);

    /// A name not kept, or no longer: watched before it is read where it can be.
    File load(const std::string& path, const std::string& name);
    /// A file that is not watched, which `status` (a stat of the path) shows to be regular.
    File loadUnwatched(const std::string& path, const std::string& name, struct stat& status);
    Entry& place(const std::string& name);
    void keep(const std::string& name, const File& file);
    /// Makes room for `size` more bytes of contents.
    void makeRoom(size_t size);
    /// What FileWatch reports stale.
    void dropped(const std::string& name, bool below);
    void forget(const std::string& name);
    void erase(std::unordered_map<std::string, Entry>::iterator entry);

    net::EventLoop& mLoop;
    Opener mOpener;
    Limits mLimits;
    std::string mRoot;
    FileWatch mWatch;
    Recent mRecent; ///< kept descriptors, the one served least recently first
    std::unordered_map<std::string, Entry> mEntries;
    size_t mBytes = 0;
};
