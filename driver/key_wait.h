#pragma once

namespace sylvara {

/// Whether standard input is a terminal whose foreground process group is this process's own.
/// Only then may the run wait on it: a background job that reads its terminal, or changes its
/// mode, is stopped by the terminal.
bool inTerminalForeground();

/// Waits for one key press on the terminal of standard input, in non-canonical mode without
/// echo, and restores the terminal settings afterwards, also when a signal ends the run during
/// the wait. Returns at once unless inTerminalForeground().
void waitForKeyPress();

/// Waits until Enter is pressed (a line is read, an empty one too) on the terminal of standard
/// input, or input ends. Returns at once unless inTerminalForeground().
void waitForEnter();

}  // namespace sylvara
