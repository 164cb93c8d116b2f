#pragma once

#include "framework/limits.h"
#include "framework/static/file_watch.h"
#include "net/loop/deadline_queue.h"
#include "net/loop/event_loop.h"
#include "net/memory/memory_account.h"
#include "net/memory/memory_budget.h"
#include "net/memory/shared_bytes.h"
#include "net/stream/file_handle.h"

#include <boost/intrusive/list.hpp>

#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

/// The static files the process serves: one record per name asked for, with how its content is
/// checked and what is kept of it (a small file's bytes, charged to the memory budget while kept,
/// or a larger file's open descriptor), and one inotify watch over the web root for every worker.
/// A watched record is served as kept until a report drops it; one that cannot be watched (a
/// symbolic link, a network file system, no inotify or its watch limit) is served only while a
/// stat shows the very file it was read from, unchanged. Safe from any thread: one lock, which a
/// Reader's request takes only when the module dropped something since that Reader's last one.
class StaticFiles {
    struct Record;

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
    using Bytes = net::SharedBytes::Ptr;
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
    /// What is kept at most, and descriptors for how long unused; tests make them small.
    struct Limits {
        size_t bytes = kKeptFileBytes;
        size_t descriptors = kKeptDescriptors;
        std::chrono::steady_clock::duration idle = kKeptDescriptorIdle;
    };

    /// The module as one loop uses it: reads the watch's reports on that loop, before any other
    /// event of the same batch, so a request the loop answers after a change gets the file as it
    /// is now: a report that another loop read first was read and applied under the lock this
    /// request takes. What is kept of a watched file (its bytes, or its descriptor, opened anew
    /// for every loop but the one that times it) that this loop served is served again from its
    /// own references, with no lock and no count shared with other loops, while the module's
    /// generation is the one they were taken at; once the module drops anything, they go at this
    /// loop's next request or by a job posted to it. A descriptor kept is timed on the deadlines
    /// of the first loop that serves it, by that loop's requests: once idle there, or once that
    /// Reader goes, it is given back, and the next request opens it anew. On the loop's thread
    /// only.
    class Reader final : private net::EventLoop::Watcher {
    public:
        Reader(StaticFiles& files, net::EventLoop& loop);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        /// The regular file `root` + `name` (symbolic links followed), for a request of this
        /// loop.
        File open(const std::string& root, const std::string& name);

    private:
        friend class StaticFiles;
        /// What is kept of a watched record, as this loop serves it.
        struct Hit {
            /// The record's content, counted by this loop's own reference.
            Content content;
            uint64_t size = 0;
            Record* record = nullptr;
            /// This loop times the record's descriptor: each hit moves its deadline.
            bool times = false;
        };
        void onEvents(uint32_t events) override;
        /// Drops every hit once the module moved past their generation.
        void dropStale();
        /// A job on this loop drops the hits made stale; from any thread, under the lock.
        void dropSoon();
        /// The content of `record` as this loop serves it, held as its hit; under the lock, its
        /// stale hits dropped first.
        Content remember(const std::string& name, Record& record);

        StaticFiles& mFiles;
        net::EventLoop& mLoop;
        bool mWatching = false;
        /// Valid while the module's generation is `mGeneration` and the root `mRoot`.
        std::unordered_map<std::string, Hit> mHits;
        uint64_t mGeneration = 0;
        std::string mRoot;
        /// A job of dropSoon() waits on the loop.
        std::atomic<bool> mDropPosted{false};
        /// Held by the Reader alone: a job posted to it does nothing once it is gone.
        std::shared_ptr<Reader*> mSelf;
    };

    /// The process's own, made on first use; never destroyed, as workers may outlive anything
    /// else.
    static StaticFiles& process();

    explicit StaticFiles(Opener opener = &openFile, FileWatch::Adder adder = &::inotify_add_watch);
    StaticFiles(Opener opener, FileWatch::Adder adder, Limits limits,
                net::MemoryBudget& budget = net::MemoryBudget::process());
    /// Gives back what it charged; every Reader is gone by then.
    ~StaticFiles();
    StaticFiles(const StaticFiles&) = delete;
    StaticFiles& operator=(const StaticFiles&) = delete;

    /// The regular file `root` + `name`, for a caller on no Reader's loop: the reports that
    /// came so far are read first, and no descriptor is kept for it.
    File open(const std::string& root, const std::string& name) {
        return open(root, name, nullptr);
    }
    /// Bytes of contents kept now.
    size_t keptBytes() const;

private:
    enum class Check {
        /// Nothing kept: the next request reads the file, watched where it can be.
        None,
        /// Kept while watched: a report drops it.
        Watch,
        /// Kept while a stat shows the file it was read from: checked on every request.
        Stat,
    };
    /// One name: a file below the web root, a directory on the way to one (its name ends with
    /// "/"), or a directory above the root (no name).
    struct Record final : FileWatch::Watched, net::DeadlineQueue::Entry {
        Record(StaticFiles& files, FileWatch::Kind kind) : Watched(kind), owner(files) {}
        Record(const Record&) = delete;
        Record& operator=(const Record&) = delete;
        /// Its descriptor was idle on the loop of `home`.
        void onDeadline() override { owner.expire(*this); }

        StaticFiles& owner;
        const std::string* name = nullptr;
        Check check = Check::None;
        /// Checked by stat: the stat of the file it was read from.
        struct stat readAs {};
        /// Its bytes or, watched only, its open file. Nothing for a file checked by stat whose
        /// contents may not be kept yet: it is read anew, without trying a watch again.
        Content content;
        uint64_t size = 0;
        /// In the list of kept bytes or of kept descriptors, by content.
        boost::intrusive::list_member_hook<> recent;
        /// The Reader whose loop's deadlines time its descriptor, or nullptr.
        Reader* home = nullptr;
        /// It was served from a Reader's hits since it last moved to the back of its recent
        /// list: set by that loop once, without the lock.
        std::atomic<bool> served{false};
    };
    using Records = std::unordered_map<std::string, Record>;
    /// Constant-time size: it counts what is kept.
    using Recent = boost::intrusive::list<
        Record, boost::intrusive::member_hook<Record, boost::intrusive::list_member_hook<>,
                                              &Record::recent>>;

    static int openFile(const char* path, int flags);
    static Limits defaultLimits();

    /// `find`, under the lock; a Reader's request also remembers what it is served.
    File open(const std::string& root, const std::string& name, Reader* reader);
    File find(const std::string& root, const std::string& name, Reader* reader);
    Record& recordOf(const std::string& name);
    /// A name with nothing kept: watched before it is read where it can be.
    File load(Record& record, Reader* reader);
    /// The file of `record`, watched now; nothing where it must be checked by stat instead.
    std::optional<File> readWatched(const std::string& path);
    /// A file checked by stat, which `status` (a stat of the path) shows to be regular.
    File loadUnwatched(Record& record, struct stat& status, Reader* reader);
    /// Gives `record` the content under `check`, counted against the limits; false when it may
    /// not be kept.
    bool hold(Record& record, Check check, const Content& content, uint64_t size, Reader* reader);
    /// What is kept of `record` served again for `reader`'s request.
    void touch(Record& record, Reader* reader);
    /// What is kept in `recent` and served least recently: those served from hits since they
    /// last moved go to the back first.
    static Record& leastRecent(Recent& recent);
    /// Drops what `record` keeps and its file watch.
    void release(Record& record) noexcept;
    /// Called on the loop of `record.home`.
    void expire(Record& record);
    /// After a locked call that dropped anything: the hits of `caller` go now, every other
    /// Reader's by a job on its loop.
    void dropHits(Reader* caller);
    /// Gives back kept bytes, the least recently served first, while the budget is full.
    void giveWay();

    /// The watches from "/" to the root, then the root; false when one cannot be made.
    bool watchRoot();
    /// Watches the directories on the way to `record`, then its file.
    bool watchFile(Record& record);
    /// Drops what each report makes stale; under the lock.
    void readReports();
    void handle(const inotify_event& event, FileWatch::Watched* watched);
    /// Drops what `record`'s watch vouched for: its file's names, everything under its
    /// directory, or everything where it is the root or above it.
    void dropCovered(Record& record);
    /// Drops `directory` (its name ends with "/") and everything under it.
    void dropBelow(const std::string& directory);
    /// Drops everything kept and every watch.
    void reset();

    const Opener mOpener;
    const Limits mLimits;
    net::MemoryBudget& mBudget;
    mutable std::mutex mMutex;
    FileWatch mWatch;
    std::string mRoot;
    enum class Root { Unknown, Watched, Unwatchable } mRootState = Root::Unknown;
    /// The root's own name in its parent, which is watched for the root's removal.
    std::string mRootName;
    Records mRecords;
    std::deque<Record> mAbove;
    /// Kept bytes and kept descriptors, each the one served least recently first.
    Recent mBytes;
    Recent mDescriptors;
    /// Holds the kept bytes.
    net::MemoryAccount mAccount;
    /// Every Reader; each is told when its hits go stale.
    std::vector<Reader*> mReaders;
    /// Moved forward whenever anything kept is dropped, under the lock: each Reader's hits are
    /// of one generation.
    std::atomic<uint64_t> mGeneration{0};
    /// The generation the Readers were last told of.
    uint64_t mToldGeneration = 0;
};
