#pragma once

#include "framework/limits.h"
#include "framework/static/file_watch.h"
#include "net/loop/deadline_queue.h"
#include "net/loop/event_loop.h"
#include "net/stream/file_handle.h"

#include <boost/intrusive/list.hpp>

#include <sys/inotify.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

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
    /// What a path gives.
    enum class Outcome {
        /// A regular file: its content is the body.
        Servable,
        /// Gone, or never servable (not a regular file, not readable).
        Missing,
        /// There, but not to be had now (out of descriptors or memory, an I/O error): a later
        /// request may get it.
        Unavailable,
    };
    /// A small file's whole contents.
    using Bytes = std::shared_ptr<const std::string>;
    /// A larger file, open.
    using Descriptor = std::shared_ptr<const net::FileHandle>;
    /// A file's body: its bytes or its open file; nothing where there is none.
    using Content = std::variant<std::monostate, Bytes, Descriptor>;
    /// What a request for a path gets.
    struct File {
        Outcome outcome = Outcome::Missing;
        /// Set when servable.
        Content content;
        uint64_t size = 0;
        /// When unavailable, what the open or the stat failed with.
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

private:
    /// What is kept of one name: its content, and what vouches that the content is current.
    struct Record final : net::DeadlineQueue::Entry {
        Record(FileContentCache& owner, const std::optional<struct stat>& status)
            : cache(owner), readAs(status) {}
        /// Cancels its deadline and leaves the list of kept descriptors.
        ~Record();
        Record(const Record&) = delete;
        Record& operator=(const Record&) = delete;
        /// Unused for the idle limit: given back.
        void onDeadline() override;
        /// Whether what is kept may answer a request for `root` + its name now. A watched record
        /// is, until a report drops it; any other only while a stat of the path shows the very
        /// file it was read from, unchanged (`status` is then that stat).
        bool fresh(const std::string& root, struct stat& status) const;

        FileContentCache& cache;
        const std::string* name = nullptr;
        /// Its bytes or, watched only, its open file. Nothing for a file not watched whose
        /// contents may not be kept yet: it is read anew, without trying a watch again.
        Content content;
        uint64_t size = 0;
        /// Empty while watched; else the stat of the file it was read from.
        std::optional<struct stat> readAs;
        boost::intrusive::list_member_hook<> recent;
    };
    using Records = std::unordered_map<std::string, Record>;
    /// Constant-time size: it counts the kept descriptors.
    using Recent = boost::intrusive::list<
        Record, boost::intrusive::member_hook<Record, boost::intrusive::list_member_hook<>,
                                              &Record::recent>>;

    static int openFile(const char* path, int flags);

    /// A name not kept, or no longer: watched before it is read where it can be.
    File load(const std::string& path, const std::string& name);
    /// The file at `path`, watched now; nothing where it must be checked by stat instead.
    std::optional<File> readWatched(const std::string& path);
    /// A file that is not watched, which `status` (a stat of the path) shows to be regular.
    File loadUnwatched(const std::string& path, const std::string& name, struct stat& status);
    /// What a watched read gave, kept where it may be; its watch ends where it is not.
    void keep(const std::string& name, const File& file);
    /// A new record of `name` in place of any before it.
    Record& place(const std::string& name, const std::optional<struct stat>& readAs);
    /// Gives `record` the content, counted against the limits.
    void hold(Record& record, const Content& content, uint64_t size);
    /// Makes room for `size` more bytes of contents.
    void makeRoom(size_t size);
    /// What FileWatch reports stale.
    void dropped(const std::string& name, bool below);
    void forget(const std::string& name);
    void erase(Records::iterator record);

    net::EventLoop& mLoop;
    Opener mOpener;
    Limits mLimits;
    std::string mRoot;
    FileWatch mWatch;
    Recent mRecent; ///< kept descriptors, the one served least recently first
    Records mRecords;
    size_t mBytes = 0;
};
