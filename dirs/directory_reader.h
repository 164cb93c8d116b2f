#pragma once

#include <dirent.h>

#include <string>

namespace dirs {

/// Lists one directory's entries, "." and ".." included, in the file system's order.
class DirectoryReader {
public:
    /// Paths of this length or longer are refused, as are names of kMaxName or longer.
    static constexpr size_t kMaxPath = 4096;
    static constexpr size_t kMaxName = 256;

    struct Entry {
        std::string path; ///< the directory's path, "/", the name
        std::string name;
        bool is_dir = false; ///< judged without following a symbolic link
    };

    DirectoryReader() = default;
    ~DirectoryReader();
    DirectoryReader(const DirectoryReader&) = delete;
    DirectoryReader& operator=(const DirectoryReader&) = delete;

    /// Opens `path`, dropping one trailing slash or backslash; false when it cannot be listed.
    bool open(const char* path);
    /// True while there is a current entry.
    bool has_next() const { return mCurrent != nullptr; }
    /// Describes the current entry; false when its path is too long or it cannot be examined.
    bool read_entry(Entry& entry) const;
    /// Moves to the next entry.
    void next();
    void close();

private:
    DIR* mDir = nullptr;
    dirent* mCurrent = nullptr;
    std::string mPath;
};

} // namespace dirs
