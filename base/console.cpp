#include "base/console.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace base {

bool app_kbhit() {
    // Failures are ignored on purpose: when standard input is no terminal its settings stay
    // as they are, and one readable byte still counts as a key.
    termios saved{};
    tcgetattr(STDIN_FILENO, &saved);
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    const int flags = fcntl(STDIN_FILENO, F_GETFL, 0);
    fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);

    const int ch = std::getchar();

    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    fcntl(STDIN_FILENO, F_SETFL, flags);

    if (ch != EOF) {
        std::ungetc(ch, stdin);
        return true;
    }
    // A read that found nothing leaves the stream's error flag set; the next test starts clean.
    std::clearerr(stdin);
    return false;
}

} // namespace base
