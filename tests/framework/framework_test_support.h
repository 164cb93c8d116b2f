#pragma once

// Scratch trees, stdout capture and parsed requests for the framework's unit tests.

#include "framework/application.h"
#include "framework/file_cache.h"
#include "framework/request.h"
#include "net/http/http_request_parser.h"
#include "support/requests.h"
#include "support/site_pages.h"
#include "support/worker_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace fwtest {

/// Removes `name` under `parent` without building full paths, so trees deeper than the path
/// limit and directories left at mode 000 go too.
inline void removeAt(int parent, const char* name) {
    struct stat status {};
    if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (!S_ISDIR(status.st_mode)) {
        unlinkat(parent, name, 0);
        return;
    }
    fchmodat(parent, name, 0700, 0);
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        DIR* dir = fdopendir(fd);
        if (dir != nullptr) {
            while (const dirent* entry = readdir(dir)) {
                const std::string child = entry->d_name;
                if (child != "." && child != "..") {
                    removeAt(fd, child.c_str());
                }
            }
            closedir(dir);
        } else {
            ::close(fd);
        }
    }
    unlinkat(parent, name, AT_REMOVEDIR);
}

/// A fresh directory under the system's temp directory, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        static std::atomic<int> counter{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info != nullptr ? info->name() : "scratch";
        for (char& c : name) {
            c = c == '/' ? '_' : c;
        }
        mPath =
            std::filesystem::temp_directory_path() / ("orvane-fw-" + std::to_string(::getpid()) +
                                                      "-" + std::to_string(counter++) + "-" + name);
        removeAt(AT_FDCWD, mPath.c_str());
        std::filesystem::create_directories(mPath);
    }
    ~ScratchDir() { removeAt(AT_FDCWD, mPath.c_str()); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return mPath; }
    std::string str() const { return mPath.string(); }

    /// Writes `content` to `name` (relative, "/" separated), making the folders it needs.
    void write(const std::string& name, const std::string& content = "") const {
        const auto file = mPath / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }
    void mkdir(const std::string& name) const { std::filesystem::create_directories(mPath / name); }
    void symlink(const std::string& target, const std::string& name) const {
        std::filesystem::create_symlink(target, mPath / name);
    }
    void mkfifo(const std::string& name) const {
        ASSERT_EQ(::mkfifo((mPath / name).c_str(), 0600), 0);
    }

private:
    std::filesystem::path mPath;
};

/// Collects what is written to std::cout while it lives, and how much of it was flushed.
class CoutCapture {
public:
    CoutCapture() : mOld(std::cout.rdbuf(&mBuffer)) {}
    ~CoutCapture() { std::cout.rdbuf(mOld); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;

    std::string text() const { return mBuffer.str(); }
    /// The length of the text at the last flush.
    size_t flushed() const { return mBuffer.flushed; }

private:
    struct Buffer : std::stringbuf {
        int sync() override {
            flushed = str().size();
            return 0;
        }
        size_t flushed = 0;
    };

    Buffer mBuffer;
    std::streambuf* mOld;
};

/// One message parsed by the real parser and dispatched, as the HTTP callback does it, on a
/// session of a worker of its own. The parser strips the query, so paths are given as request
/// targets.
class Exchange {
public:
    explicit Exchange(const std::string& message, bool dispatch = true) {
        const auto progress = mParser.tryParse(message.data(), message.size());
        EXPECT_EQ(progress.status, net::HTTPParser::Status::Complete) << message;
        mRequest.http_parser = &mParser;
        mRequest.session = &mWorker.session();
        if (dispatch) {
            Application::handle_request(&mRequest);
        }
    }

    const std::string& path() const { return mParser.getPath(); }
    Request* request() { return &mRequest; }
    const net::HttpResponse& response() const { return *mRequest.response; }
    /// The body as the wire carries it, whether bytes of its own, shared or from a file.
    std::string body() const {
        std::string head;
        mRequest.response->appendHead(head);
        return mRequest.response->getResult().substr(head.size());
    }
    bool finalized() const { return mRequest.finalized; }
    /// The Content-Length header, or "(none)".
    std::string contentLength() const {
        const auto found = mRequest.response->headers().find("Content-Length");
        return found == mRequest.response->headers().end() ? "(none)" : found->second;
    }

private:
    test::WorkerSession mWorker;
    net::HTTPParser mParser;
    Request mRequest;
};

/// The registry over `root`, scanned as the entry point does.
inline std::unique_ptr<FileCache> scanRegistry(const std::string& root) {
    auto files = std::make_unique<FileCache>();
    files->wwwroot = root;
    files->refresh();
    return files;
}

/// An application's destructor leaves these two set; clear them so the next test starts as a
/// process does.
inline void clearLeftoverHandlers() {
    Application::index_func = nullptr;
    Application::default_error_handler_func = nullptr;
}

using test::kNotFoundPage;
inline constexpr const char* kFallbackPage = "<html>Internal server error! :(</html>";

} // namespace fwtest
