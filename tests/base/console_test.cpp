#include "base/console.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

namespace {

/// Runs `test` with standard input replaced by `fd`, then puts the real one back.
void withStdin(int fd, const std::function<void()>& test) {
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(fd, STDIN_FILENO);
    std::clearerr(stdin);
    test();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    std::clearerr(stdin);
}

TEST(ConsoleTest, AKeyIsAByteThatCanBeReadNowAndItStaysReadable) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    withStdin(fds[0], [&] {
        EXPECT_FALSE(base::app_kbhit()) << "an open, empty pipe";
        ASSERT_EQ(::write(fds[1], "q", 1), 1);
        EXPECT_TRUE(base::app_kbhit());
        EXPECT_EQ(std::getchar(), 'q');
        ::close(fds[1]);
        EXPECT_FALSE(base::app_kbhit()) << "end of input";
    });
    ::close(fds[0]);

    const int null = ::open("/dev/null", O_RDONLY);
    withStdin(null, [] { EXPECT_FALSE(base::app_kbhit()) << "/dev/null"; });
    ::close(null);
}

TEST(ConsoleTest, OnATerminalOneKeyCountsWithoutEnterAndNothingIsLeftChanged) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);

    withStdin(terminal, [&] {
        termios before{};
        ASSERT_EQ(::tcgetattr(STDIN_FILENO, &before), 0);
        const int flagsBefore = ::fcntl(STDIN_FILENO, F_GETFL);

        EXPECT_FALSE(base::app_kbhit());
        // Typed, no line end yet: in line mode nothing could be read.
        ASSERT_EQ(::write(master, "k", 1), 1);
        EXPECT_TRUE(base::app_kbhit());

        termios after{};
        ASSERT_EQ(::tcgetattr(STDIN_FILENO, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag) << "line mode and echo are back";
        std::getchar();

        // Standard output of a terminal shares these flags, so they must not change even for
        // the moment of a test: another thread watches them through many tests.
        std::atomic<bool> done{false};
        std::atomic<int> seenNonBlocking{0};
        std::thread watcher([&] {
            while (!done) {
                if ((::fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK) != 0) {
                    ++seenNonBlocking;
                }
            }
        });
        for (int i = 0; i < 2000; ++i) {
            base::app_kbhit();
        }
        done = true;
        watcher.join();
        EXPECT_EQ(seenNonBlocking, 0);
        EXPECT_EQ(::fcntl(STDIN_FILENO, F_GETFL), flagsBefore);
    });
    ::close(terminal);
    ::close(master);
}

} // namespace
