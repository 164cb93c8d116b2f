#include "base/console.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace base {

namespace {

/// Keeps the terminal's job-control stops (SIGTTOU on a mode change, SIGTTIN on a read) from this
/// thread while it lives: the kernel then neither stops the process nor queues the signal.
class JobControlStopsBlocked {
public:
    JobControlStopsBlocked() {
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGTTOU);
        sigaddset(&stops, SIGTTIN);
        pthread_sigmask(SIG_BLOCK, &stops, &mPrevious);
    }
    ~JobControlStopsBlocked() { pthread_sigmask(SIG_SETMASK, &mPrevious, nullptr); }
    JobControlStopsBlocked(const JobControlStopsBlocked&) = delete;
    JobControlStopsBlocked& operator=(const JobControlStopsBlocked&) = delete;

private:
    sigset_t mPrevious{};
};

} // namespace

bool app_kbhit() {
    // Blocked before the check, so that a move to the background right after it (a stop and `bg`
    // in that instant) cannot stop the server at the change below. The price: the change is then
    // made on a terminal another job reads, which sees it out of line mode for the moment of one
    // test and then set back as this process found it; the read fails and reports no key.
    const JobControlStopsBlocked blocked;
    if (inBackground()) {
        return false;
    }

    // Failures are ignored on purpose: when standard input is no terminal its settings stay
    // as they are, and one readable byte still counts as a key.
    termios saved{};
    const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }

    // Readable also at end of input; then the read below finds nothing and no key is reported.
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ch = EOF;
    if (poll(&input, 1, 0) == 1 && (input.revents & (POLLIN | POLLHUP)) != 0) {
        ch = std::getchar();
    }

    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
    if (ch != EOF) {
        std::ungetc(ch, stdin);
        return true;
    }
    std::clearerr(stdin);
    return false;
}

bool inBackground() {
    // On a terminal that is no controlling one the call fails: there are no job-control stops.
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground > 0 && foreground != getpgrp();
}

} // namespace base
