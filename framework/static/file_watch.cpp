#include "framework/static/file_watch.h"

#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

/// Once for the whole process.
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

FileWatch::FileWatch(Adder adder) : mAdder(adder), mFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (mFd < 0) {
        reportUnwatched("inotify_init1", errno);
    }
}

FileWatch::~FileWatch() {
    if (mFd >= 0) {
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

bool FileWatch::watch(Watched& record, const std::string& path, uint32_t mask) {
    if (mFd < 0 || mStopped) {
        return false;
    }
    // Added to what an inode's watch holds already, so that a watch made for one purpose is not
    // narrowed by another.
    const int wd = mAdder(mFd, path.c_str(), mask | IN_MASK_ADD);
    if (wd < 0) {
        if (!isPathError(errno)) {
            reportUnwatched("inotify_add_watch", errno);
        }
        return false;
    }
    const auto [slot, added] = mWatches.try_emplace(wd, &record);
    if (added || slot->second == &record) {
        record.wd = wd;
        return true;
    }
    if (record.kind != Kind::File || slot->second->kind != Kind::File) {
        // One inode as two things, or one directory under two names (a bind mount): which name
        // a report is about is unknown.
        return false;
    }
    record.wd = wd;
    record.nextOnWatch = slot->second->nextOnWatch;
    slot->second->nextOnWatch = &record;
    return true;
}

void FileWatch::unwatch(Watched& record) {
    if (record.wd < 0) {
        return;
    }
    const int wd = record.wd;
    record.wd = -1;
    const auto slot = mWatches.find(wd);
    if (slot == mWatches.end()) {
        return;
    }
    Watched** link = &slot->second;
    while (*link != nullptr && *link != &record) {
        link = &(*link)->nextOnWatch;
    }
    if (*link == &record) {
        *link = record.nextOnWatch;
    }
    record.nextOnWatch = nullptr;
    if (slot->second == nullptr) {
        mWatches.erase(slot);
        // Fails harmlessly where the kernel dropped the watch already.
        ::inotify_rm_watch(mFd, wd);
    }
}

void FileWatch::clear() {
    for (const auto& [wd, first] : mWatches) {
        for (Watched* record = first; record != nullptr;) {
            Watched* next = record->nextOnWatch;
            record->wd = -1;
            record->nextOnWatch = nullptr;
            record = next;
        }
        ::inotify_rm_watch(mFd, wd);
    }
    mWatches.clear();
}

void FileWatch::stop() {
    clear();
    mStopped = true;
}

long FileWatch::readSome(char* buffer, size_t size) {
    if (mFd < 0) {
        return 0;
    }
    for (;;) {
        const ssize_t got = ::read(mFd, buffer, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno != EAGAIN) {
            reportUnwatched("reading inotify", errno);
            return -1;
        }
        return got < 0 ? 0 : got;
    }
}

FileWatch::Watched* FileWatch::find(int wd) const {
    const auto found = mWatches.find(wd);
    return found == mWatches.end() ? nullptr : found->second;
}
