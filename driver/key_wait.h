#pragma once

namespace sylvara {

/// Waits for one key press on the terminal of standard input, in non-canonical mode without
/// echo, and restores the terminal settings afterwards, also when the wait is interrupted.
/// Returns at once when standard input is not a terminal.
void waitForKeyPress();

}  // namespace sylvara
