#pragma once

namespace base {

/// True when a character can be read from standard input right now. Switches the terminal out
/// of line mode only for the moment of the test, so one key press counts without Enter; the
/// character read is pushed back. The descriptor's own flags are never touched: on a terminal
/// standard output shares them, and making it non-blocking would cut other threads' output.
/// While in the background (see below) the terminal is left alone and no key is reported, so the
/// process is never stopped for touching it.
bool app_kbhit();

/// True while standard input is the controlling terminal and another process group is its
/// foreground (a job started with `&`): no key reaches this process until it is brought back.
bool inBackground();

} // namespace base
