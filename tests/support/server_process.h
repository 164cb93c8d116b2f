#pragma once

// The built server binary in a child process, for what only the entry point does. Its standard
// input is a pipe the test holds; it is stopped by writing a byte, and killed by its own pid
// only if it does not stop.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace test {

class ServerProcess {
public:
    enum class Stdin { Pipe, DevNull };

    /// Starts the binary with `workDir` as working directory; stdout and stderr go to files there.
    ServerProcess(const std::filesystem::path& workDir, Stdin input = Stdin::Pipe) : mDir(workDir) {
        int fds[2] = {-1, -1};
        if (input == Stdin::Pipe) {
            ::pipe2(fds, O_CLOEXEC);
        }
        mPid = ::fork();
        if (mPid == 0) {
            if (input == Stdin::Pipe) {
                ::dup2(fds[0], STDIN_FILENO);
            } else {
                const int null = ::open("/dev/null", O_RDONLY);
                ::dup2(null, STDIN_FILENO);
            }
            const int out =
                ::open((workDir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err =
                ::open((workDir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            if (::chdir(workDir.c_str()) != 0) {
                ::_exit(126);
            }
            ::execl(ORVANE_BINARY, ORVANE_BINARY, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (input == Stdin::Pipe) {
            ::close(fds[0]);
            mStdin = fds[1];
        }
    }

    ~ServerProcess() {
        if (mPid > 0 && !mExited) {
            ::kill(mPid, SIGKILL);
            int status = 0;
            ::waitpid(mPid, &status, 0);
        }
        if (mStdin >= 0) {
            ::close(mStdin);
        }
    }

    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return mPid; }

    /// Presses a key: one byte on the server's standard input.
    void pressKey() {
        const char key = 'q';
        if (mStdin >= 0) {
            [[maybe_unused]] auto wrote = ::write(mStdin, &key, 1);
        }
    }

    /// Closes the test's end of the stdin pipe: the server then reads end of file.
    void closeStdin() {
        if (mStdin >= 0) {
            ::close(mStdin);
            mStdin = -1;
        }
    }

    /// Waits for the process to exit; its exit status, or -1 when it is still running.
    int waitExit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!mExited) {
            int status = 0;
            const pid_t done = ::waitpid(mPid, &status, WNOHANG);
            if (done == mPid) {
                mExited = true;
                mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return mStatus;
    }

    /// Ends the process by its pid (for a server that no key can stop).
    void terminate() {
        if (mPid > 0 && !mExited) {
            ::kill(mPid, SIGTERM);
            waitExit(std::chrono::seconds(5));
        }
    }

    std::string stdoutText() const { return readFile(mDir / "stdout.txt"); }
    std::string stderrText() const { return readFile(mDir / "stderr.txt"); }

private:
    static std::string readFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    std::filesystem::path mDir;
    pid_t mPid = -1;
    int mStdin = -1;
    bool mExited = false;
    int mStatus = -1;
};

} // namespace test
