#include "framework/static/file_watch.h"

#include "framework/limits.h"

#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// The route of each kind of change, the report that comes for it at once: a file's own watch for
// what is done to it through any of its links, its directory's for a name moved away or a
// directory removed (the root's parent's for the root), each directory's own for its moves and
// mode, and the kernel's report of a dropped watch (whatever the mask) for a file system
// unmounted.

/// Directories above the root matter only when they move; their entries' changes would be noise.
constexpr uint32_t kAboveMask = IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
/// A directory of the tree: a name moved away from it (renamed, exchanged), a directory in it
/// removed; itself moved, or its mode changed. A file's name removed or renamed over changes the
/// link count of the file it named, which that file's watch reports.
constexpr uint32_t kDirectoryMask =
    IN_MOVED_FROM | IN_DELETE | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW;
/// A file itself, whichever link it was changed through: written, its metadata or link count
/// changed, closed after writing (a shared mapping's writes show no other way). A link in its
/// place is not followed: what it points to could change unseen.
constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DONT_FOLLOW;

/// Once for the whole process: every worker meets the same limit.
void reportUnwatched(const char* what, int error) {
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
        // ENOSPC from inotify_add_watch(2) is the per-user watch limit, not a full disk.
        std::fprintf(stderr,
                     "static files: %s failed (%s%s): files not watched are checked with a stat "
                     "on every request\n",
                     what, std::strerror(error),
                     error == ENOSPC ? ": the limit fs.inotify.max_user_watches" : "");
    }
}

/// Errors that say the path is not a plain tree of directories down to a file: nothing to report.
bool isPathError(int error) {
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == ELOOP ||
           error == ENAMETOOLONG;
}

} // namespace

FileWatch::FileWatch(net::EventLoop& loop, Adder adder, Dropped dropped)
    : mLoop(loop), mAdder(adder), mDropped(std::move(dropped)),
      mFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (mFd < 0) {
        reportUnwatched("inotify_init1", errno);
        return;
    }
    if (!mLoop.watchPriority(mFd, *this)) {
        reportUnwatched("watching the inotify descriptor", errno);
        ::close(mFd);
        mFd = -1;
    }
}

FileWatch::~FileWatch() {
    if (mFd >= 0) {
        mLoop.unwatchPriority(mFd, *this);
        ::close(mFd);
    }
}

bool FileWatch::seesEveryChange(int fd) {
    struct statfs system {};
    if (::fstatfs(fd, &system) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(system.f_type)) {
    case EXT4_SUPER_MAGIC: // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case SQUASHFS_MAGIC:
    case EROFS_SUPER_MAGIC_V1:
    case ISOFS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

void FileWatch::use(const std::string& root) {
    if (root != mRoot) {
        reset();
        mRoot = root;
    }
}

int FileWatch::add(const std::string& path, uint32_t mask) {
    // Added to what an inode's watch holds already, so that a watch made for one purpose is not
    // narrowed by another.
    const int wd = mAdder(mFd, path.c_str(), mask | IN_MASK_ADD);
    if (wd < 0 && !isPathError(errno)) {
        reportUnwatched("inotify_add_watch", errno);
    }
    return wd;
}

bool FileWatch::recordDirectory(int wd, const std::string& directory) {
    const auto [slot, added] = mWatches.try_emplace(wd, Watch{Kind::Directory, directory, {}});
    if (!added && (slot->second.kind != Kind::Directory || slot->second.directory != directory)) {
        // One directory under two names (a bind mount): which name a report is about is unknown.
        return false;
    }
    mDirectories[directory] = wd;
    return true;
}

bool FileWatch::watchRoot() {
    std::string absolute = mRoot;
    if (absolute.empty() || absolute.front() != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            return false;
        }
        absolute = std::string(cwd) + "/" + mRoot;
    }
    // Top down, each directory watched before the one below it is looked up.
    std::string path;
    std::string parent;
    size_t at = 0;
    while (at < absolute.size()) {
        const size_t end = std::min(absolute.find('/', at), absolute.size());
        const std::string part = absolute.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // Resolved by the kernel after a link it followed, not by the path's text.
            return false;
        }
        const int wd = add(path.empty() ? "/" : path, kAboveMask);
        if (wd < 0) {
            return false;
        }
        mWatches.try_emplace(wd, Watch{Kind::Above, {}, {}});
        parent = path.empty() ? "/" : path;
        mRootName = part;
        path += "/" + part;
    }
    // The root's removal is told at once by its parent alone: its own watch stays while a file
    // below it is open.
    if (!parent.empty() && add(parent, kAboveMask | IN_DELETE) < 0) {
        return false;
    }
    const int wd = add(path.empty() ? "/" : path, kDirectoryMask);
    return wd >= 0 && recordDirectory(wd, "");
}

bool FileWatch::watch(const std::string& name) {
    if (mFd < 0 || name.empty() || name.front() != '/') {
        return false;
    }
    if (mRootState == Root::Unknown) {
        mRootState = watchRoot() ? Root::Watched : Root::Unwatchable;
    }
    if (mRootState != Root::Watched) {
        return false;
    }
    for (size_t slash = name.find('/', 1); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
        const std::string directory = name.substr(0, slash);
        if (mDirectories.count(directory) != 0) {
            continue;
        }
        const int wd = add(mRoot + directory, kDirectoryMask);
        if (wd < 0 || !recordDirectory(wd, directory)) {
            return false;
        }
    }
    unwatch(name);
    const int wd = add(mRoot + name, kFileMask);
    if (wd < 0) {
        return false;
    }
    const auto [slot, added] = mWatches.try_emplace(wd, Watch{Kind::File, {}, {}});
    if (!added && slot->second.kind != Kind::File) {
        return false;
    }
    slot->second.files.push_back(name);
    mFiles[name] = wd;
    return true;
}

void FileWatch::unwatch(const std::string& name) {
    const auto found = mFiles.find(name);
    if (found == mFiles.end()) {
        return;
    }
    const int wd = found->second;
    mFiles.erase(found);
    const auto watch = mWatches.find(wd);
    if (watch == mWatches.end()) {
        return;
    }
    std::erase(watch->second.files, name);
    if (watch->second.files.empty()) {
        remove(wd);
    }
}

void FileWatch::remove(int wd) {
    mWatches.erase(wd);
    // Fails harmlessly where the kernel dropped the watch already.
    ::inotify_rm_watch(mFd, wd);
}

void FileWatch::onEvents(uint32_t) {
    alignas(inotify_event) char buffer[kWatchReadBytes];
    for (;;) {
        const ssize_t got = ::read(mFd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got < 0 && errno != EAGAIN) {
                // Reports may be lost: nothing kept can be trusted, and nothing more will be.
                reportUnwatched("reading inotify", errno);
                reset();
                mLoop.unwatchPriority(mFd, *this);
                ::close(mFd);
                mFd = -1;
            }
            return;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            handle(*event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

void FileWatch::handle(const inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
        reset();
        return;
    }
    const auto found = mWatches.find(event.wd);
    if (found == mWatches.end()) {
        // Removed by us; its last reports still come.
        return;
    }
    if (event.len == 0) {
        // Of the watched inode itself, or the kernel dropped its watch (IN_IGNORED, which also
        // follows each IN_UNMOUNT).
        if ((event.mask & IN_UNMOUNT) == 0) {
            dropCovered(found->second);
        }
        return;
    }
    if (found->second.kind == Kind::Above) {
        // The root's parent: of its entries, only the root's removal matters.
        if (mRootName == event.name) {
            reset();
        }
        return;
    }
    // An entry of a directory. A directory moved away reports it itself, a file's name removed
    // reaches the file's own watch, and so do its attributes.
    const std::string entry = found->second.directory + "/" + event.name;
    if ((event.mask & IN_ISDIR) == 0) {
        if ((event.mask & IN_MOVED_FROM) != 0) {
            dropFile(entry);
        }
    } else if ((event.mask & IN_DELETE) != 0) {
        // Said here at once: the directory's own watch stays while a file below it is open.
        dropBelow(entry);
    }
}

void FileWatch::dropCovered(const Watch& watch) {
    if (watch.kind == Kind::File) {
        // Copied: the watch ends with its last name.
        const std::vector<std::string> names = watch.files;
        for (const std::string& name : names) {
            dropFile(name);
        }
    } else if (watch.kind == Kind::Directory && !watch.directory.empty()) {
        const std::string directory = watch.directory;
        dropBelow(directory);
    } else {
        reset();
    }
}

void FileWatch::dropFile(const std::string& name) {
    unwatch(name);
    mDropped(name, false);
}

void FileWatch::dropBelow(const std::string& directory) {
    const std::string prefix = directory + "/";
    const auto under = [&prefix](const std::string& name) { return name.rfind(prefix, 0) == 0; };
    for (auto it = mDirectories.begin(); it != mDirectories.end();) {
        if (it->first == directory || under(it->first)) {
            remove(it->second);
            it = mDirectories.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<std::string> files;
    for (const auto& [name, wd] : mFiles) {
        if (under(name)) {
            files.push_back(name);
        }
    }
    for (const std::string& name : files) {
        unwatch(name);
    }
    mDropped(directory, true);
}

void FileWatch::reset() {
    for (const auto& [wd, watch] : mWatches) {
        ::inotify_rm_watch(mFd, wd);
    }
    mWatches.clear();
    mDirectories.clear();
    mFiles.clear();
    mRootState = Root::Unknown;
    mDropped("", true);
}
