#pragma once

#include "net/file_handle.h"

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

/// Opens the files that requests name, and keeps the contents of small ones for the next request
/// of the same worker. A kept copy is served only after one stat of the path shows the very same
/// file, unchanged (device, inode, size, modification and change times), and a file is kept only
/// once its last change is older than any file system's timestamp granularity, so that a later
/// change always shows in those times. One per worker: no lock.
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

    explicit FileContentCache(Opener opener = &openFile);

    /// The regular file at `path` (symbolic links followed), read now or from this worker's copy.
    File open(const std::string& path);
    /// The same, read now and kept nowhere: where there is no worker's cache.
    static File read(const std::string& path);
    /// Whether open(2) failing with `error` leaves the file servable later.
    static bool isTransient(int error);

private:
    struct Entry {
        dev_t device;
        ino_t inode;
        off_t size;
        timespec modified;
        timespec changed;
        std::shared_ptr<const std::string> bytes;
    };

    static int openFile(const char* path, int flags);
    /// Opens `path` after `status` showed a regular file; `settled` is set when the contents may
    /// be kept.
    static File load(Opener opener, const std::string& path, struct stat& status, bool& settled);
    static bool sameFile(const Entry& entry, const struct stat& status);
    void forget(const std::string& path);
    void keep(const std::string& path, const struct stat& status,
              std::shared_ptr<const std::string> bytes);

    Opener mOpener;
    std::unordered_map<std::string, Entry> mEntries;
    size_t mBytes = 0;
};
