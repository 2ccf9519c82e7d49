#include "driver/key_wait.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "driver/signal_cleanup.h"

namespace sylvara {

namespace {

// Reads one byte. Only an interrupted read is tried again: any other failure (a terminal gone)
// would fail again at once, for ever.
bool readByte(char* byte) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, byte, 1);
    if (got == 1) {
      return true;
    }
    if (got == 0 || errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

bool inTerminalForeground() {
  if (!::isatty(STDIN_FILENO)) {
    return false;
  }
  const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
  return foreground >= 0 && foreground == ::getpgrp();
}

void waitForKeyPress() {
  struct termios saved {};
  if (!inTerminalForeground() || ::tcgetattr(STDIN_FILENO, &saved) != 0) {
    return;
  }
  const TerminalRestoredOnSignal restore(STDIN_FILENO, saved);
  struct termios raw = saved;
  // Without ISIG, Ctrl-C is read as a key press like any other; signals from elsewhere still
  // end the run, and the handlers put the terminal back.
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
    return;
  }
  char key = 0;
  readByte(&key);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

void waitForEnter() {
  if (!inTerminalForeground()) {
    return;
  }
  char byte = 0;
  while (readByte(&byte) && byte != '\n') {
  }
}

}  // namespace sylvara
