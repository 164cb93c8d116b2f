#pragma once

namespace base {

/// True when a character can be read from standard input right now. Switches the terminal out
/// of line mode and standard input to non-blocking only for the moment of the test; the
/// character read is pushed back.
bool app_kbhit();

} // namespace base
