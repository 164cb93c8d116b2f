/*
 * Serves file contents and open descriptors from a map keyed by name, filling it on demand. A
 * lookup in open() ends in one of three ways: a watched entry is returned as it is, an unwatched
 * one is first compared with a fresh stat, and a missing or outdated one goes through load(),
 * which tries a watch before it falls back to loadUnwatched(). The map, the list of recent
 * descriptors, the byte count and the watches must agree, so entries are removed through erase(),
 * which settles them together.
 */
#include "framework/file_content_cache.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace {
bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/// What a failed stat or open says of the file.
FileContentCache::File notStatted(int error) {
    FileContentCache::File file;
    file.error = error;
    file.unavailable = FileContentCache::isTransient(error);
    return file;
}

/// Non-blocking, so that a FIFO put in the file's place cannot stall the worker in open().
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

/// Whether every change of a file on the file system of `fd` is made by this machine's kernel,
/// which alone reports to inotify: not so on network and user-space file systems.
bool changesAreLocal(int fd) {
    struct statfs system {};
    if (::fstatfs(fd, &system) != 0) {
        return false;
    }
    // The cast matters because some of these numbers, such as the one for Btrfs, do not fit a
    // signed 32-bit integer.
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
    // An unknown file system counts as not local: that costs a stat on each request, where the
    // opposite guess could serve stale contents.
    default:
        return false;
    }
}

/// The descriptors kept by default: the fixed bound, or less where the process may hold few.
FileContentCache::Limits defaultLimits() {
    FileContentCache::Limits limits;
    rlimit descriptors{};
    // An unlimited process keeps the fixed bound. A very low limit can bring the quotient down to
    // 0, and keep() then holds no descriptors at all.
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
        limits.descriptors =
            std::min<size_t>(limits.descriptors, descriptors.rlim_cur / kKeptDescriptorShare);
    }
    return limits;
}
} // namespace

FileContentCache::Entry::~Entry() { cache.mLoop.deadlines().cancel(*this); }

// This destroys the entry it runs on, and the name with it, so nothing may use either afterwards.
void FileContentCache::Entry::onDeadline() { cache.forget(*name); }

FileContentCache::FileContentCache(net::EventLoop& loop, Opener opener, FileWatch::Adder adder)
    : FileContentCache(loop, opener, adder, defaultLimits()) {}

FileContentCache::FileContentCache(net::EventLoop& loop, Opener opener, FileWatch::Adder adder,
                                   Limits limits)
    : mLoop(loop), mOpener(opener), mLimits(limits),
      mWatch(loop, adder, [this](const std::string& name, bool below) { dropped(name, below); }) {}

// Members are destroyed in reverse order of declaration, so the entries go while the list they
// unlink from still exists. Their destructors also reach the loop's deadline queue, so the loop
// must outlive this cache.
FileContentCache::~FileContentCache() = default;

int FileContentCache::openFile(const char* path, int flags) { return ::open(path, flags); }

bool FileContentCache::isTransient(int error) {
    switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EIO:
    case EINTR:
    case EAGAIN:
        return true;
    default:
        // Gone, or never servable: ENOENT, ENOTDIR, EACCES, ELOOP, ENXIO, EISDIR...
        return false;
    }
}

// A file replaced by a rename shows another inode. The change time is compared too because a
// program can set the modification time back, but not the change time.
bool FileContentCache::sameFile(const struct stat& kept, const struct stat& status) {
    return kept.st_dev == status.st_dev && kept.st_ino == status.st_ino &&
           kept.st_size == status.st_size && sameTime(kept.st_mtim, status.st_mtim) &&
           sameTime(kept.st_ctim, status.st_ctim);
}

FileContentCache::File FileContentCache::read(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return notStatted(errno);
    }
    // Tested before open() so that a device or FIFO is not opened at all; readOpen() tests again,
    // since the path may name another file by then.
    if (!S_ISREG(status.st_mode)) {
        return {};
    }
    const int fd = ::open(path.c_str(), kOpenFlags);
    if (fd < 0) {
        return notStatted(errno);
    }
    return readOpen(fd, status);
}

FileContentCache::File FileContentCache::open(const std::string& root, const std::string& name) {
    if (root != mRoot) {
        mRoot = root;
        mWatch.use(root);
    }
    const auto found = mEntries.find(name);
    if (found != mEntries.end() && found->second.watched) {
        Entry& entry = found->second;
        // Only descriptors have an idle deadline and a place in the recent list. Each hit restarts
        // the deadline and moves the entry to the back, away from eviction.
        if (entry.handle) {
            mLoop.deadlines().schedule(entry, mLimits.idle);
            entry.recent.unlink();
            mRecent.push_back(entry);
            return {true, nullptr, entry.handle, entry.size};
        }
        return {true, entry.bytes, nullptr, entry.size};
    }

    const std::string path = root + name;
    if (found == mEntries.end()) {
        return load(path, name);
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        // Saved first, because the calls made while erasing may overwrite errno.
        const int error = errno;
        erase(found);
        return notStatted(error);
    }
    if (!S_ISREG(status.st_mode)) {
        erase(found);
        return {};
    }
    if (!sameFile(found->second.status, status)) {
        // Another file, or this one changed: it may be watchable now.
        erase(found);
        return load(path, name);
    }
    if (found->second.bytes) {
        return {true, found->second.bytes, nullptr, found->second.size};
    }
    // The file is unchanged but its contents were not kept, being too large or too recently
    // changed: it is opened again without another attempt at a watch.
    return loadUnwatched(path, name, status);
}

FileContentCache::File FileContentCache::load(const std::string& path, const std::string& name) {
    struct stat status {};
    if (mWatch.watch(name)) {
        // Watched from here on: whatever changes after this look is reported.
        if (::lstat(path.c_str(), &status) != 0) {
            const int error = errno;
            mWatch.unwatch(name);
            return notStatted(error);
        }
        if (S_ISREG(status.st_mode)) {
            // If a symbolic link took the file's place after the lstat, O_NOFOLLOW makes the open
            // fail with ELOOP, and the link is then handled below as an unwatched file.
            const int fd = mOpener(path.c_str(), kOpenFlags | O_NOFOLLOW);
            if (fd < 0 && errno != ELOOP) {
                const int error = errno;
                mWatch.unwatch(name);
                return notStatted(error);
            }
            if (fd >= 0) {
                if (changesAreLocal(fd)) {
                    File file = readOpen(fd, status);
                    keep(name, file);
                    return file;
                }
                ::close(fd);
            }
        } else if (!S_ISLNK(status.st_mode)) {
            mWatch.unwatch(name);
            return {};
        }
        // A symbolic link, or a file changed where inotify cannot see: what is kept of it must
        // be checked on every request.
        mWatch.unwatch(name);
    }
    // Unlike the lstat above, this follows a symbolic link, so the target decides whether the name
    // is servable.
    if (::stat(path.c_str(), &status) != 0) {
        return notStatted(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return {};
    }
    return loadUnwatched(path, name, status);
}

FileContentCache::File FileContentCache::loadUnwatched(const std::string& path,
                                                       const std::string& name,
                                                       struct stat& status) {
    const int fd = mOpener(path.c_str(), kOpenFlags);
    if (fd < 0) {
        const int error = errno;
        // open() may have come here with an entry still in the map, which must not outlive the
        // failure.
        forget(name);
        return notStatted(error);
    }
    bool settled = false;
    File file = readOpen(fd, status, &settled);
    if (!file.servable) {
        forget(name);
        return file;
    }
    // Kept as the stat showed it, even without its contents: the next request of the same file
    // then tries no watch again.
    Entry& entry = place(name);
    entry.status = status;
    entry.size = file.size;
    if (file.bytes && settled) {
        // Room is made before the contents are attached: makeRoom() erases entries that have
        // bytes, and would otherwise erase this one and leave the reference dangling.
        makeRoom(file.bytes->size());
        entry.bytes = file.bytes;
        mBytes += file.bytes->size();
    }
    return file;
}

FileContentCache::File FileContentCache::readOpen(int fd, struct stat& status, bool* settled) {
    // The handle owns the descriptor from here on, which is why the early returns below do not
    // close it.
    auto handle = std::make_shared<const net::FileHandle>(fd);
    if (::fstat(fd, &status) != 0) {
        return notStatted(errno);
    }
    // Asked of the open descriptor, so type and size describe the file actually read, even if the
    // path was replaced since the caller's stat.
    if (!S_ISREG(status.st_mode)) {
        return {};
    }
    const auto size = static_cast<uint64_t>(status.st_size);
    if (status.st_size > kCachedFileLimit) {
        return {true, nullptr, std::move(handle), size};
    }

    std::string bytes = handle->readFromStart(size);
    if (bytes.size() != size) {
        // It shrank meanwhile: not sent half.
        return {};
    }
    if (settled != nullptr) {
        // An equal change time after the read shows no write in between, but timestamps are
        // coarse: a second write within the same tick would leave no trace. Hence the file's last
        // change must also lie more than kSettleSeconds back.
        struct stat after {};
        *settled = ::fstat(fd, &after) == 0 && sameTime(after.st_ctim, status.st_ctim) &&
                   std::time(nullptr) - status.st_ctim.tv_sec > kSettleSeconds;
    }
    return {true, std::make_shared<const std::string>(std::move(bytes)), nullptr, size};
}

// An old entry is erased first so that its bytes leave the count. It must not be a watched one,
// since erasing that would also remove a watch just set for the new entry; load() therefore runs
// only for names without an entry.
FileContentCache::Entry& FileContentCache::place(const std::string& name) {
    const auto found = mEntries.find(name);
    if (found != mEntries.end()) {
        erase(found);
    }
    const auto slot = mEntries.try_emplace(name, *this).first;
    // Map nodes do not move on a rehash, so this pointer to the key and the returned reference
    // hold until the entry is erased.
    slot->second.name = &slot->first;
    return slot->second;
}

// Takes over the watch that load() has set: it stays only if an entry is stored, and is removed on
// the other ways out.
void FileContentCache::keep(const std::string& name, const File& file) {
    if (!file.servable) {
        mWatch.unwatch(name);
        return;
    }
    if (file.bytes) {
        makeRoom(file.bytes->size());
        Entry& entry = place(name);
        entry.watched = true;
        entry.bytes = file.bytes;
        entry.size = file.size;
        mBytes += file.bytes->size();
        return;
    }
    // With a limit of 0 the test below would hold for an empty list, whose front() must not be
    // used.
    if (mLimits.descriptors == 0) {
        mWatch.unwatch(name);
        return;
    }
    // Counted by walking, since a list whose elements unlink themselves cannot track its size. The
    // walk is bounded by the descriptor limit.
    size_t kept = 0;
    for (auto it = mRecent.begin(); it != mRecent.end(); ++it) {
        ++kept;
    }
    if (kept >= mLimits.descriptors) {
        forget(*mRecent.front().name);
    }
    Entry& entry = place(name);
    entry.watched = true;
    entry.handle = file.handle;
    entry.size = file.size;
    mRecent.push_back(entry);
    mLoop.deadlines().schedule(entry, mLimits.idle);
}

// Erases every entry with contents, which brings mBytes back to 0; kept descriptors and entries
// with only a stat remain. A sum exactly equal to the budget still fits.
void FileContentCache::makeRoom(size_t size) {
    if (mBytes + size <= kCacheBytesPerWorker) {
        return;
    }
    // Past the budget the worker starts over, with what is asked for now.
    for (auto it = mEntries.begin(); it != mEntries.end();) {
        const auto next = std::next(it);
        if (it->second.bytes) {
            erase(it);
        }
        it = next;
    }
}

void FileContentCache::dropped(const std::string& name, bool below) {
    if (!below) {
        forget(name);
        return;
    }
    // The slash keeps siblings apart: a report for "/img" drops "/img/a.png" but not
    // "/img2/a.png". An empty name stands for the root and drops everything.
    const std::string prefix = name + "/";
    for (auto it = mEntries.begin(); it != mEntries.end();) {
        // Taken before the erase, which invalidates only the iterator of the erased entry.
        const auto next = std::next(it);
        if (name.empty() || it->first.rfind(prefix, 0) == 0) {
            erase(it);
        }
        it = next;
    }
}

void FileContentCache::forget(const std::string& name) {
    const auto found = mEntries.find(name);
    if (found != mEntries.end()) {
        erase(found);
    }
}

// The watch and the byte count are settled while key and contents still exist; the entry's
// destructor then cancels its deadline. A response still using the bytes or the handle shares
// ownership and is not affected.
void FileContentCache::erase(std::unordered_map<std::string, Entry>::iterator entry) {
    if (entry->second.watched) {
        mWatch.unwatch(entry->first);
    }
    if (entry->second.bytes) {
        mBytes -= entry->second.bytes->size();
    }
    mEntries.erase(entry);
}
