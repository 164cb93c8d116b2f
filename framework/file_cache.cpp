/*
 * Walks the web root once per refresh and keeps the resulting names in a set, so a lookup touches
 * no disk. A file created later stays unknown until the next refresh or a register_file() call.
 * Names keep their leading "/" to match request paths: with the root "./www", "./www/about.txt" is
 * cut by 5 characters to "/about.txt".
 */
#include "framework/file_cache.h"

#include "dirs/directory_reader.h"

#include <cstring>
#include <iostream>

FileCache* FileCache::_instance = nullptr;

FileCache::FileCache() { _instance = this; }

FileCache::~FileCache() {
    registered_files.clear();
    _instance = nullptr;
}

FileCache* FileCache::get_instance() { return _instance; }

void FileCache::register_file(const std::string& file_path) { registered_files.insert(file_path); }

void FileCache::deregister_file(const std::string& file_path) { registered_files.erase(file_path); }

bool FileCache::has_file(const std::string& file_path) const {
    return registered_files.find(file_path) != registered_files.end();
}

void FileCache::refresh() {
    // Drops names added by register_file() too, unless the walk finds them again.
    registered_files.clear();
    evaluate_dir(wwwroot.c_str());
}

void FileCache::evaluate_dir(const char* path) {
    dirs::DirectoryReader dir;
    // Also reached for a sub-directory: its files are left out and the caller goes on with its
    // next entry.
    if (!dir.open(path)) {
        std::cout << "Error opening wwwroot!" << std::endl;
        return;
    }
    dirs::DirectoryReader::Entry entry;
    for (; dir.has_next(); dir.next()) {
        if (!dir.read_entry(entry)) {
            continue;
        }
        if (entry.is_dir) {
            // Following "." would recurse without end, and ".." would climb out of the web root.
            if (entry.name != "." && entry.name != "..") {
                // Depth first: the sub-directory is finished before the next entry here.
                evaluate_dir(entry.path.c_str());
            }
            continue;
        }
        // Cut by the web root's length at every depth, whatever the reader kept of it.
        registered_files.insert(entry.path.size() >= wwwroot.size()
                                    ? entry.path.substr(wwwroot.size())
                                    : std::string());
    }
}
