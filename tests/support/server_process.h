#pragma once

// The built server binary in a child process, for what only the entry point does. Its standard
// input is a pipe the test holds, or a terminal; it is stopped by writing a byte, and killed by its
// own pid only if it does not stop.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace test {

class ServerProcess {
public:
    enum class Stdin { Pipe, DevNull, Closed };
    /// Where standard output goes: a file in the working directory, a pipe the test holds (and may
    /// never read), or, with standard input, one terminal the test holds the other end of; or
    /// nowhere, standard error closed with it. NonBlockingTerminal: the terminal's file
    /// description made non-blocking, as any other program on the same terminal may make it.
    enum class Stdout { File, Pipe, Terminal, NonBlockingTerminal, Closed };

    /// Starts the binary with `workDir` as working directory; stderr goes to a file there.
    ServerProcess(const std::filesystem::path& workDir, Stdin input = Stdin::Pipe,
                  Stdout output = Stdout::File)
        : mDir(workDir) {
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        int terminal = -1;
        if (output == Stdout::Terminal || output == Stdout::NonBlockingTerminal) {
            mTerminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ::grantpt(mTerminal);
            ::unlockpt(mTerminal);
            terminal = ::open(::ptsname(mTerminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (output == Stdout::NonBlockingTerminal) {
                ::fcntl(terminal, F_SETFL, ::fcntl(terminal, F_GETFL) | O_NONBLOCK);
            }
        } else if (input == Stdin::Pipe) {
            ::pipe2(in, O_CLOEXEC);
        }
        if (output == Stdout::Pipe) {
            ::pipe2(out, O_CLOEXEC);
        }
        mPid = ::fork();
        if (mPid == 0) {
            if (terminal >= 0) {
                ::dup2(terminal, STDIN_FILENO);
                ::dup2(terminal, STDOUT_FILENO);
            } else {
                ::dup2(input == Stdin::Pipe ? in[0] : ::open("/dev/null", O_RDONLY), STDIN_FILENO);
                ::dup2(output == Stdout::Pipe ? out[1]
                                              : ::open((workDir / "stdout.txt").c_str(),
                                                       O_WRONLY | O_CREAT | O_TRUNC, 0644),
                       STDOUT_FILENO);
            }
            const int err =
                ::open((workDir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, STDERR_FILENO);
            if (input == Stdin::Closed) {
                ::close(STDIN_FILENO);
            }
            if (output == Stdout::Closed) {
                ::close(STDOUT_FILENO);
                ::close(STDERR_FILENO);
            }
            if (::chdir(workDir.c_str()) != 0) {
                ::_exit(126);
            }
            ::execl(ORVANE_BINARY, ORVANE_BINARY, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (terminal >= 0) {
            ::close(terminal);
        }
        if (in[0] >= 0) {
            ::close(in[0]);
            mStdin = in[1];
        }
        if (out[1] >= 0) {
            ::close(out[1]);
            mStdout = out[0];
        }
    }

    ~ServerProcess() {
        if (mPid > 0 && !mExited) {
            ::kill(mPid, SIGKILL);
            int status = 0;
            ::waitpid(mPid, &status, 0);
        }
        for (const int fd : {mStdin, mStdout, mTerminal}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return mPid; }

    /// Presses a key: one byte on the server's standard input.
    void pressKey() {
        const char key = 'q';
        const int fd = mTerminal >= 0 ? mTerminal : mStdin;
        if (fd >= 0) {
            // A server that died early must fail its test, not end the test run by SIGPIPE.
            static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
            [[maybe_unused]] auto wrote = ::write(fd, &key, 1);
            (void)ignored;
        }
    }

    /// The test's end of the server's standard output, for Stdout::Pipe and Stdout::Terminal.
    int stdoutFd() const { return mTerminal >= 0 ? mTerminal : mStdout; }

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
    int mStdout = -1;
    int mTerminal = -1;
    bool mExited = false;
    int mStatus = -1;
};

/// The server as a job of an interactive shell, started with `&`. A child of the test stands in
/// for the shell: it leads a session whose controlling terminal is a pseudo-terminal the test holds
/// the other end of, and starts the server in a process group of its own, in the background, with
/// the terminal as standard input, output and error.
class TerminalJob {
public:
    explicit TerminalJob(const std::filesystem::path& workDir) {
        mTerminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        ::grantpt(mTerminal);
        ::unlockpt(mTerminal);
        const int terminal = ::open(::ptsname(mTerminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
        int report[2] = {-1, -1};  // shell to test: the server's pid, later its wait status
        int command[2] = {-1, -1}; // test to shell: a byte asks for `fg`
        ::pipe2(report, O_CLOEXEC);
        ::pipe2(command, O_CLOEXEC);
        const std::string dir = workDir.string();
        mShell = ::fork();
        if (mShell == 0) {
            // Only async-signal-safe calls from here on: the test may have threads.
            ::setsid();
            ::ioctl(terminal, TIOCSCTTY, 0);
            const pid_t server = ::fork();
            if (server == 0) {
                ::setpgid(0, 0);
                struct sigaction standard {};
                standard.sa_handler = SIG_DFL;
                for (const int stop : {SIGTTOU, SIGTTIN, SIGTSTP}) {
                    ::sigaction(stop, &standard, nullptr);
                }
                for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
                    ::dup2(terminal, fd);
                }
                if (::chdir(dir.c_str()) == 0) {
                    ::execl(ORVANE_BINARY, ORVANE_BINARY, static_cast<char*>(nullptr));
                }
                ::_exit(127);
            }
            // Both sides set the group, as a shell does: whichever runs first.
            ::setpgid(server, server);
            [[maybe_unused]] auto sent = ::write(report[1], &server, sizeof server);
            char fg = 0;
            if (::read(command[0], &fg, 1) == 1) {
                ::tcsetpgrp(terminal, server);
                ::kill(-server, SIGCONT);
            }
            int status = 0;
            ::waitpid(server, &status, 0);
            sent = ::write(report[1], &status, sizeof status);
            ::_exit(0);
        }
        for (const int fd : {terminal, report[1], command[0]}) {
            ::close(fd);
        }
        mReport = report[0];
        mCommand = command[1];
        if (::read(mReport, &mServer, sizeof mServer) != sizeof mServer) {
            mServer = -1;
        }
    }

    ~TerminalJob() {
        if (mServer > 0 && !mExited) {
            ::kill(mServer, SIGKILL);
        }
        ::close(mCommand);
        int status = 0;
        ::waitpid(mShell, &status, 0);
        ::close(mReport);
        ::close(mTerminal);
    }

    TerminalJob(const TerminalJob&) = delete;
    TerminalJob& operator=(const TerminalJob&) = delete;

    pid_t pid() const { return mServer; }
    /// The terminal's foreground process group.
    pid_t foreground() const { return ::tcgetpgrp(mTerminal); }

    /// As `fg` does: makes the server's group the terminal's foreground and continues it; false
    /// if it does not become the foreground.
    bool bringToForeground() {
        const char fg = 'f';
        if (::write(mCommand, &fg, 1) != 1) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (foreground() != mServer) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    /// Types one key on the terminal.
    void pressKey() {
        const char key = 'q';
        [[maybe_unused]] auto wrote = ::write(mTerminal, &key, 1);
    }

    /// Everything shown on the terminal so far (its line ends as "\r\n").
    const std::string& screen() {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(mTerminal, buffer, sizeof buffer)) > 0) {
            mScreen.append(buffer, static_cast<size_t>(got));
        }
        return mScreen;
    }

    /// Waits for the server to exit; its exit status, or -1 when it is still running.
    int waitExit(std::chrono::milliseconds timeout) {
        if (!mExited) {
            pollfd report{mReport, POLLIN, 0};
            int status = 0;
            if (::poll(&report, 1, static_cast<int>(timeout.count())) != 1 ||
                ::read(mReport, &status, sizeof status) != sizeof status) {
                return -1;
            }
            mExited = true;
            mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return mStatus;
    }

private:
    int mTerminal = -1;
    pid_t mShell = -1;
    pid_t mServer = -1;
    int mReport = -1;
    int mCommand = -1;
    bool mExited = false;
    int mStatus = -1;
    std::string mScreen;
};

} // namespace test
