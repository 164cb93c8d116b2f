#include "framework/static/file_content_cache.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace {
using File = FileContentCache::File;
using Outcome = FileContentCache::Outcome;

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/// Whether open(2) or stat(2) failing with `error` leaves the file servable later; any other
/// error (ENOENT, ENOTDIR, EACCES, ELOOP, ENXIO, EISDIR...) says it is gone or never servable.
bool isTransient(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO ||
           error == EINTR || error == EAGAIN;
}

/// What a failed stat or open says of the file.
File failed(int error) {
    return isTransient(error) ? File{Outcome::Unavailable, {}, 0, error} : File{};
}

bool sameFile(const struct stat& kept, const struct stat& status) {
    return kept.st_dev == status.st_dev && kept.st_ino == status.st_ino &&
           kept.st_size == status.st_size && sameTime(kept.st_mtim, status.st_mtim) &&
           sameTime(kept.st_ctim, status.st_ctim);
}

/// The whole contents of the open `file` when small, else the file itself; `status` is its
/// fstat then.
File readOpen(const FileContentCache::Descriptor& file, struct stat& status) {
    if (::fstat(file->fd(), &status) != 0) {
        return failed(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return {};
    }
    const auto size = static_cast<uint64_t>(status.st_size);
    if (status.st_size > kCachedFileLimit) {
        return {Outcome::Servable, file, size};
    }
    std::string bytes = file->readFromStart(size);
    if (bytes.size() != size) {
        // It shrank meanwhile: not sent half.
        return {};
    }
    return {Outcome::Servable, std::make_shared<const std::string>(std::move(bytes)), size};
}

/// Whether contents read from `fd`, which `status` showed, may be kept without a watch: the
/// file did not change meanwhile, and last changed before any timestamp tick could hide a change.
bool settled(int fd, const struct stat& status) {
    struct stat after {};
    return ::fstat(fd, &after) == 0 && sameTime(after.st_ctim, status.st_ctim) &&
           std::time(nullptr) - status.st_ctim.tv_sec > kSettleSeconds;
}

/// Non-blocking, so that a FIFO put in the file's place cannot stall the worker in open().
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

/// The descriptors kept by default: the fixed bound, or less where the process may hold few.
FileContentCache::Limits defaultLimits() {
    FileContentCache::Limits limits;
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
        limits.descriptors =
            std::min<size_t>(limits.descriptors, descriptors.rlim_cur / kKeptDescriptorShare);
    }
    return limits;
}
} // namespace

FileContentCache::Record::~Record() {
    cache.mLoop.deadlines().cancel(*this);
    if (recent.is_linked()) {
        cache.mRecent.erase(cache.mRecent.iterator_to(*this));
    }
}

void FileContentCache::Record::onDeadline() { cache.forget(*name); }

bool FileContentCache::Record::fresh(const std::string& root, struct stat& status) const {
    if (!readAs) {
        return true;
    }
    const std::string path = root + *name;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           sameFile(*readAs, status);
}

FileContentCache::FileContentCache(net::EventLoop& loop, Opener opener, FileWatch::Adder adder)
    : FileContentCache(loop, opener, adder, defaultLimits()) {}

FileContentCache::FileContentCache(net::EventLoop& loop, Opener opener, FileWatch::Adder adder,
                                   Limits limits)
    : mLoop(loop), mOpener(opener), mLimits(limits),
      mWatch(loop, adder, [this](const std::string& name, bool below) { dropped(name, below); }) {}

FileContentCache::~FileContentCache() = default;

int FileContentCache::openFile(const char* path, int flags) { return ::open(path, flags); }

FileContentCache::File FileContentCache::open(const std::string& root, const std::string& name) {
    if (root != mRoot) {
        mRoot = root;
        mWatch.use(root);
    }
    const auto found = mRecords.find(name);
    if (found == mRecords.end()) {
        return load(root + name, name);
    }
    Record& record = found->second;
    struct stat status {};
    if (!record.fresh(root, status)) {
        // Gone, another file, or this one changed: it may be watchable now.
        erase(found);
        return load(root + name, name);
    }
    if (std::holds_alternative<std::monostate>(record.content)) {
        return loadUnwatched(root + name, name, status);
    }
    if (std::holds_alternative<Descriptor>(record.content)) {
        mLoop.deadlines().schedule(record, mLimits.idle);
        mRecent.splice(mRecent.end(), mRecent, mRecent.iterator_to(record));
    }
    return {Outcome::Servable, record.content, record.size};
}

FileContentCache::File FileContentCache::load(const std::string& path, const std::string& name) {
    if (mWatch.watch(name)) {
        if (std::optional<File> file = readWatched(path)) {
            keep(name, *file);
            return *std::move(file);
        }
        // A symbolic link, or a file changed where inotify cannot see: what is kept of it must
        // be checked on every request.
        mWatch.unwatch(name);
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return failed(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return {};
    }
    return loadUnwatched(path, name, status);
}

std::optional<FileContentCache::File> FileContentCache::readWatched(const std::string& path) {
    // Looked at only once watched: whatever changes after this look is reported.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return failed(errno);
    }
    if (S_ISLNK(status.st_mode)) {
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        return File{};
    }
    const int fd = mOpener(path.c_str(), kOpenFlags | O_NOFOLLOW);
    if (fd < 0) {
        // ELOOP: a link put in its place since the look.
        return errno == ELOOP ? std::nullopt : std::optional<File>(failed(errno));
    }
    const auto file = std::make_shared<const net::FileHandle>(fd);
    if (!FileWatch::seesEveryChange(fd)) {
        return std::nullopt;
    }
    return readOpen(file, status);
}

FileContentCache::File FileContentCache::loadUnwatched(const std::string& path,
                                                       const std::string& name,
                                                       struct stat& status) {
    const int fd = mOpener(path.c_str(), kOpenFlags);
    if (fd < 0) {
        const int error = errno;
        forget(name);
        return failed(error);
    }
    const auto handle = std::make_shared<const net::FileHandle>(fd);
    File file = readOpen(handle, status);
    if (file.outcome != Outcome::Servable) {
        forget(name);
        return file;
    }
    // Kept as the stat showed it, even without its contents: the next request of the same file
    // then tries no watch again.
    Record& record = place(name, status);
    record.size = file.size;
    if (std::holds_alternative<Bytes>(file.content) && settled(fd, status)) {
        hold(record, file.content, file.size);
    }
    return file;
}

void FileContentCache::keep(const std::string& name, const File& file) {
    const bool descriptor = std::holds_alternative<Descriptor>(file.content);
    if (file.outcome != Outcome::Servable || (descriptor && mLimits.descriptors == 0)) {
        mWatch.unwatch(name);
        return;
    }
    hold(place(name, std::nullopt), file.content, file.size);
}

FileContentCache::Record& FileContentCache::place(const std::string& name,
                                                  const std::optional<struct stat>& readAs) {
    forget(name);
    const auto slot = mRecords.try_emplace(name, *this, readAs).first;
    slot->second.name = &slot->first;
    return slot->second;
}

void FileContentCache::hold(Record& record, const Content& content, uint64_t size) {
    if (const auto* bytes = std::get_if<Bytes>(&content)) {
        makeRoom((*bytes)->size());
        mBytes += (*bytes)->size();
    } else if (std::holds_alternative<Descriptor>(content)) {
        if (mRecent.size() >= mLimits.descriptors) {
            forget(*mRecent.front().name);
        }
        mRecent.push_back(record);
        mLoop.deadlines().schedule(record, mLimits.idle);
    }
    record.content = content;
    record.size = size;
}

void FileContentCache::makeRoom(size_t size) {
    if (mBytes + size <= kCacheBytesPerWorker) {
        return;
    }
    // Past the budget the worker starts over, with what is asked for now.
    for (auto it = mRecords.begin(); it != mRecords.end();) {
        const auto next = std::next(it);
        if (std::holds_alternative<Bytes>(it->second.content)) {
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
    const std::string prefix = name + "/";
    for (auto it = mRecords.begin(); it != mRecords.end();) {
        const auto next = std::next(it);
        if (name.empty() || it->first.rfind(prefix, 0) == 0) {
            erase(it);
        }
        it = next;
    }
}

void FileContentCache::forget(const std::string& name) {
    const auto found = mRecords.find(name);
    if (found != mRecords.end()) {
        erase(found);
    }
}

void FileContentCache::erase(Records::iterator record) {
    if (!record->second.readAs) {
        mWatch.unwatch(record->first);
    }
    if (const auto* bytes = std::get_if<Bytes>(&record->second.content)) {
        mBytes -= (*bytes)->size();
    }
    mRecords.erase(record);
}
