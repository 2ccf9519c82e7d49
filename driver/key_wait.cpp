#include "driver/key_wait.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace sylvara {

namespace {

// Restores the terminal on termination signals during the wait. Signal handlers can reach
// only static data; this is the one piece of it, set only while the wait lasts.
struct termios savedSettings;

extern "C" void restoreAndReraise(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedSettings);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

class ScopedSignal {
 public:
  explicit ScopedSignal(int signal) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = restoreAndReraise;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_, &action, &previous_);
  }
  ~ScopedSignal() { ::sigaction(signal_, &previous_, nullptr); }
  ScopedSignal(const ScopedSignal&) = delete;
  ScopedSignal& operator=(const ScopedSignal&) = delete;

 private:
  int signal_;
  struct sigaction previous_ {};
};

}  // namespace

void waitForKeyPress() {
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &savedSettings) != 0) {
    return;
  }
  const ScopedSignal term(SIGTERM);
  const ScopedSignal hangup(SIGHUP);
  struct termios raw = savedSettings;
  // Without ISIG, Ctrl-C is read as a key press like any other and cannot leave the terminal
  // in non-canonical mode.
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
    return;
  }
  char key = 0;
  // Only an interrupted read is tried again: any other failure (EIO for a background job, a
  // terminal gone) would fail again at once, for ever.
  while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedSettings);
}

}  // namespace sylvara
