#pragma once

#include "net/loop/event_loop.h"

#include <sys/inotify.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

/// One worker's inotify instance over the web root, which says what a change on disk makes
/// stale. Before a file is read it watches, top down, the directories above the web root (for
/// their own moves, and the root's parent for its removal), the web root and each directory on
/// the way to the file (for their own moves and mode, names moved away and directories removed),
/// then the file itself (for what is done to it through any of its links, its link count
/// included): each watch is in place before anything below it is looked at, so no change can slip
/// between. Its descriptor goes first in each batch of its loop's events, so what it reports is
/// dropped before any request of the same batch is answered.
class FileWatch final : private net::EventLoop::Watcher {
public:
    /// Adds a watch as inotify_add_watch(2) does; tests put failures in its place.
    using Adder = int (*)(int fd, const char* path, uint32_t mask);
    /// Told what a report touched: the file `name`, or with `below` every file under the
    /// directory `name` ("" for the whole web root).
    using Dropped = std::function<void(const std::string& name, bool below)>;

    FileWatch(net::EventLoop& loop, Adder adder, Dropped dropped);
    /// Tells nothing: its owner is going.
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    /// Whether every change of the open file `fd` reaches inotify: made by this machine's kernel,
    /// which alone reports, so not on network and user-space file systems.
    static bool seesEveryChange(int fd);
    /// Watches under `root` from now on (a path as open(2) takes it, without a trailing "/");
    /// drops everything watched under another.
    void use(const std::string& root);
    /// Watches the file root + `name` and the directories on the way to it; the caller reads it
    /// after. False where it cannot: no inotify, a watch refused (the per-user limit), a
    /// symbolic link or a missing entry on the way.
    bool watch(const std::string& name);
    /// Stops watching the file `name`; its directories stay watched.
    void unwatch(const std::string& name);

private:
    enum class Kind { Above, Directory, File };
    struct Watch {
        Kind kind;
        /// A directory's name below the root ("" for the root itself).
        std::string directory;
        /// The names of a file, more than one where they are links to one another.
        std::vector<std::string> files;
    };

    void onEvents(uint32_t events) override;
    void handle(const inotify_event& event);
    /// The directories from "/" to the root, then the root; false when one cannot be watched.
    bool watchRoot();
    /// A watch descriptor for `path`, or -1.
    int add(const std::string& path, uint32_t mask);
    /// Records `wd` as the directory `directory`; false when it is watched as something else.
    bool recordDirectory(int wd, const std::string& directory);
    /// Forgets what `watch` vouched for and tells the owner: its file's names, everything under
    /// its directory, or everything where it is the root or above it.
    void dropCovered(const Watch& watch);
    /// Forgets the file `name` and tells the owner.
    void dropFile(const std::string& name);
    /// Forgets the directory `directory` and everything under it, and tells the owner.
    void dropBelow(const std::string& directory);
    /// Forgets every watch and tells the owner that everything is stale.
    void reset();
    void remove(int wd);

    net::EventLoop& mLoop;
    Adder mAdder;
    Dropped mDropped;
    int mFd;
    std::string mRoot;
    enum class Root { Unknown, Watched, Unwatchable } mRootState = Root::Unknown;
    /// The root's own name in its parent, which is watched for the root's removal.
    std::string mRootName;
    std::unordered_map<int, Watch> mWatches;
    std::unordered_map<std::string, int> mDirectories;
    std::unordered_map<std::string, int> mFiles;
};
