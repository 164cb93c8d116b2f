/*
 * Walks one directory with opendir and readdir, holding a single current entry. Opening drops any
 * earlier listing and loads the first entry; reading describes that entry without advancing, and
 * moving on replaces it, with null marking the end. The entry belongs to the directory stream, so
 * closing the stream also clears it.
 */
#include "dirs/directory_reader.h"

#include <sys/stat.h>

#include <cstring>

namespace dirs {

DirectoryReader::~DirectoryReader() { close(); }

bool DirectoryReader::open(const char* path) {
    close();
    const size_t length = std::strlen(path);
    if (length == 0 || length >= kMaxPath) {
        return false;
    }
    mPath.assign(path, length);
    // The size test keeps a lone "/" whole, while "/tmp/" becomes "/tmp".
    if (mPath.size() > 1 && (mPath.back() == '/' || mPath.back() == '\\')) {
        mPath.pop_back();
    }
    mDir = opendir(mPath.c_str());
    if (mDir == nullptr) {
        return false;
    }
    next();
    return true;
}

bool DirectoryReader::read_entry(Entry& entry) const {
    if (mCurrent == nullptr) {
        return false;
    }
    const size_t nameLength = std::strlen(mCurrent->d_name);
    const bool atRoot = mPath == "/";
    // Counts a separator except at the root: "/tmp" and "a" give 6, "/" and "a" give 2.
    const size_t pathLength = mPath.size() + (atRoot ? 0 : 1) + nameLength;
    if (pathLength >= kMaxPath || nameLength >= kMaxName) {
        return false;
    }
    entry.name.assign(mCurrent->d_name, nameLength);
    entry.path.reserve(pathLength);
    entry.path.assign(mPath);
    if (!atRoot) {
        entry.path.push_back('/');
    }
    entry.path.append(entry.name);

    // The listing's own type spares a status call per entry; only file systems that do not
    // report one need it.
    if (mCurrent->d_type != DT_UNKNOWN) {
        entry.is_dir = mCurrent->d_type == DT_DIR;
        return true;
    }
    struct stat status {};
    // lstat examines a link itself, so a link to a directory gives false here, as DT_LNK does
    // above.
    if (lstat(entry.path.c_str(), &status) != 0) {
        return false;
    }
    entry.is_dir = S_ISDIR(status.st_mode);
    return true;
}

void DirectoryReader::next() { mCurrent = mDir != nullptr ? readdir(mDir) : nullptr; }

void DirectoryReader::close() {
    if (mDir != nullptr) {
        closedir(mDir);
        mDir = nullptr;
    }
    mCurrent = nullptr;
}

} // namespace dirs
