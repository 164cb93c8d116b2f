#pragma once

#include <set>
#include <string>

/// The names of the static files found under the web root at the last refresh. Only these
/// paths are ever opened to answer a request.
class FileCache {
public:
    FileCache();
    virtual ~FileCache();
    FileCache(const FileCache&) = delete;
    FileCache& operator=(const FileCache&) = delete;

    /// The instance built last, or nullptr; never creates one.
    static FileCache* get_instance();

    void register_file(const std::string& file_path);
    void deregister_file(const std::string& file_path);
    /// True when `file_path` is registered, byte for byte.
    bool has_file(const std::string& file_path) const;

    /// Registers exactly what lies under wwwroot now.
    void refresh();
    /// Registers every non-directory below `path`, named by its path minus wwwroot.
    void evaluate_dir(const char* path);

    /// The web root, without a trailing "/".
    std::string wwwroot;
    std::set<std::string> registered_files;

private:
    static FileCache* _instance;
};
