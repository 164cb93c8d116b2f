#include "framework/file_content_cache.h"

#include "framework/limits.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {
bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
} // namespace

FileContentCache::FileContentCache(Opener opener) : mOpener(opener) {}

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

bool FileContentCache::sameFile(const Entry& entry, const struct stat& status) {
    return entry.device == status.st_dev && entry.inode == status.st_ino &&
           entry.size == status.st_size && sameTime(entry.modified, status.st_mtim) &&
           sameTime(entry.changed, status.st_ctim);
}

namespace {
/// What a failed stat says of the file.
FileContentCache::File notStatted(int error) {
    FileContentCache::File file;
    file.error = error;
    file.unavailable = FileContentCache::isTransient(error);
    return file;
}
} // namespace

FileContentCache::File FileContentCache::read(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return notStatted(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return {};
    }
    bool settled = false;
    return load(&openFile, path, status, settled);
}

FileContentCache::File FileContentCache::open(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        forget(path);
        return notStatted(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        forget(path);
        return {};
    }
    if (status.st_size <= kCachedFileLimit) {
        const auto found = mEntries.find(path);
        if (found != mEntries.end() && sameFile(found->second, status)) {
            return {true, found->second.bytes, nullptr, static_cast<uint64_t>(status.st_size)};
        }
    }
    bool settled = false;
    File file = load(mOpener, path, status, settled);
    if (file.bytes && settled) {
        keep(path, status, file.bytes);
    } else {
        forget(path);
    }
    return file;
}

FileContentCache::File FileContentCache::load(Opener opener, const std::string& path,
                                              struct stat& status, bool& settled) {
    // Non-blocking, so that a FIFO put in the file's place cannot stall the worker in open().
    const int fd = opener(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return notStatted(errno);
    }
    auto handle = std::make_shared<const net::FileHandle>(fd);
    if (::fstat(fd, &status) != 0) {
        return notStatted(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return {};
    }
    const auto size = static_cast<uint64_t>(status.st_size);
    if (status.st_size > kCachedFileLimit) {
        return {true, nullptr, std::move(handle), size};
    }

    std::string bytes(size, '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got =
            ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    if (done != bytes.size()) {
        // It shrank meanwhile: not sent half.
        return {};
    }
    struct stat after {};
    settled = ::fstat(fd, &after) == 0 && sameTime(after.st_ctim, status.st_ctim) &&
              std::time(nullptr) - status.st_ctim.tv_sec > kSettleSeconds;
    return {true, std::make_shared<const std::string>(std::move(bytes)), nullptr, size};
}

void FileContentCache::forget(const std::string& path) {
    const auto found = mEntries.find(path);
    if (found != mEntries.end()) {
        mBytes -= found->second.bytes->size();
        mEntries.erase(found);
    }
}

void FileContentCache::keep(const std::string& path, const struct stat& status,
                            std::shared_ptr<const std::string> bytes) {
    if (mBytes + bytes->size() > kCacheBytesPerWorker) {
        mEntries.clear();
        mBytes = 0;
    }
    auto [slot, inserted] = mEntries.try_emplace(path);
    if (!inserted) {
        mBytes -= slot->second.bytes->size();
    }
    mBytes += bytes->size();
    slot->second = {status.st_dev,  status.st_ino,  status.st_size,
                    status.st_mtim, status.st_ctim, std::move(bytes)};
}
