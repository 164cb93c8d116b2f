#include "base/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace base {

bool app_kbhit() {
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

} // namespace base
