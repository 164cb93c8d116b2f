#include "framework/file_content_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

namespace {
/// Files up to this size are read whole into the response and their contents kept; larger ones
/// are streamed from the file by the connection.
constexpr off_t kCachedFileLimit = 16 * 1024;
/// What one worker keeps at most; past it the cache starts over.
constexpr size_t kCacheBytesPerWorker = 16 * 1024 * 1024;
/// A file changed more recently than this is read anew on every request: a change within one
/// timestamp tick (two seconds on the coarsest file systems) would not show in its times.
constexpr time_t kSettleSeconds = 2;

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
} // namespace

thread_local std::unordered_map<std::string, FileContentCache::Entry> FileContentCache::tEntries;
thread_local size_t FileContentCache::tBytes = 0;

bool FileContentCache::sameFile(const Entry& entry, const struct stat& status) {
    return entry.device == status.st_dev && entry.inode == status.st_ino &&
           entry.size == status.st_size && sameTime(entry.modified, status.st_mtim) &&
           sameTime(entry.changed, status.st_ctim);
}

FileContentCache::File FileContentCache::open(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        forget(path);
        return {};
    }
    if (status.st_size <= kCachedFileLimit) {
        const auto found = tEntries.find(path);
        if (found != tEntries.end() && sameFile(found->second, status)) {
            return {true, found->second.bytes, nullptr, static_cast<uint64_t>(status.st_size)};
        }
    }

    // Non-blocking, so that a FIFO put in the file's place cannot stall the worker in open().
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    auto handle = std::make_shared<const net::FileHandle>(fd);
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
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
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    struct stat after {};
    if (::fstat(fd, &after) == 0 && after.st_ctim.tv_sec == status.st_ctim.tv_sec &&
        after.st_ctim.tv_nsec == status.st_ctim.tv_nsec &&
        std::time(nullptr) - status.st_ctim.tv_sec > kSettleSeconds) {
        keep(path, status, shared);
    } else {
        forget(path);
    }
    return {true, std::move(shared), nullptr, size};
}

void FileContentCache::forget(const std::string& path) {
    const auto found = tEntries.find(path);
    if (found != tEntries.end()) {
        tBytes -= found->second.bytes->size();
        tEntries.erase(found);
    }
}

void FileContentCache::keep(const std::string& path, const struct stat& status,
                            std::shared_ptr<const std::string> bytes) {
    if (tBytes + bytes->size() > kCacheBytesPerWorker) {
        tEntries.clear();
        tBytes = 0;
    }
    auto [slot, inserted] = tEntries.try_emplace(path);
    if (!inserted) {
        tBytes -= slot->second.bytes->size();
    }
    tBytes += bytes->size();
    slot->second = {status.st_dev,  status.st_ino,  status.st_size,
                    status.st_mtim, status.st_ctim, std::move(bytes)};
}
