#include "net/loop/loop_backend.h"

#include "net/loop/common_exception.h"
#include "net/loop/epoll_backend.h"
#include "net/loop/uring_backend.h"

#include <cstdlib>
#include <string>

namespace net {

namespace {

/// What the process runs on, decided once: the environment and the kernel do not change.
struct Choice {
    bool uring = false;
    /// Why the back end asked for cannot be had; empty when it can.
    std::string refusal;
};

const Choice& choice() {
    static const Choice made = [] {
        const char* asked = std::getenv("ORVANE_BACKEND");
        const std::string name = asked == nullptr ? "" : asked;
        Choice choice;
        // io_uring only when asked for: the listener's exclusive wake-up reaches its loops through
        // epoll sets their rings poll, which wakes every loop, so connections that come one at a
        // time are not yet spread over idle workers as on epoll.
        if (name.empty() || name == "epoll") {
            return choice;
        }
        if (name != "io_uring") {
            choice.refusal = "ORVANE_BACKEND=" + name + ": no such back end (epoll or io_uring)";
            return choice;
        }
        // Refused (seccomp, a container's sandbox, an old kernel): said once, at start.
        const std::string why = UringBackend::probe();
        choice.uring = why.empty();
        if (!why.empty()) {
            choice.refusal = "ORVANE_BACKEND=io_uring: " + why;
        }
        return choice;
    }();
    return made;
}

} // namespace

std::unique_ptr<LoopBackend> LoopBackend::create() {
    const Choice& made = choice();
    if (!made.refusal.empty()) {
        throw CommonException(made.refusal);
    }
    if (made.uring) {
        return std::make_unique<UringBackend>();
    }
    return std::make_unique<EpollBackend>();
}

const char* LoopBackend::chosen() {
    const Choice& made = choice();
    if (!made.refusal.empty()) {
        throw CommonException(made.refusal);
    }
    return made.uring ? "io_uring" : "epoll";
}

} // namespace net
