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
/// change always shows in those times. Each worker has its own cache: no lock.
class FileContentCache {
public:
    /// What a path gives: nothing servable, the whole contents, or an open file of `size` bytes.
    struct File {
        bool servable = false;
        std::shared_ptr<const std::string> bytes;
        std::shared_ptr<const net::FileHandle> handle;
        uint64_t size = 0;
    };

    /// The regular file at `path` (symbolic links followed), read now or from this worker's copy.
    static File open(const std::string& path);

private:
    struct Entry {
        dev_t device;
        ino_t inode;
        off_t size;
        timespec modified;
        timespec changed;
        std::shared_ptr<const std::string> bytes;
    };

    static bool sameFile(const Entry& entry, const struct stat& status);
    static void forget(const std::string& path);
    static void keep(const std::string& path, const struct stat& status,
                     std::shared_ptr<const std::string> bytes);

    static thread_local std::unordered_map<std::string, Entry> tEntries;
    static thread_local size_t tBytes;
};
