#include "driver/key_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace sylvara {
namespace {

constexpr int kStopped = 100;  // the status of a waiter that the terminal stopped

// Exit status of a process that runs the wait, or 128 + the signal that ended it.
int exitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Terminal {
  int master = -1;
  const char* slaveName = nullptr;
};

Terminal openTerminal() {
  Terminal terminal;
  terminal.master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal.master >= 0 && ::grantpt(terminal.master) == 0 && ::unlockpt(terminal.master) == 0) {
    terminal.slaveName = ::ptsname(terminal.master);
  }
  return terminal;
}

// Starts a session whose controlling terminal is the pseudo-terminal and runs `wait` in it, on
// standard input from that terminal: in the foreground group, or in a background group with
// the job-control signals at their defaults or ignored. The session leader exits with the
// waiter's status, or kStopped when the terminal stopped it.
pid_t startWaiter(const Terminal& terminal, void (*wait)(), bool foreground,
                  bool ignoreJobControl) {
  const pid_t leader = ::fork();
  if (leader != 0) {
    return leader;
  }
  ::setsid();
  const int slave = ::open(terminal.slaveName, O_RDWR);
  if (slave < 0) {
    ::_exit(3);
  }
  const pid_t waiter = ::fork();
  if (waiter == 0) {
    if (!foreground) {
      ::setpgid(0, 0);
    }
    if (ignoreJobControl) {
      ::signal(SIGTTIN, SIG_IGN);
      ::signal(SIGTTOU, SIG_IGN);
    }
    ::dup2(slave, STDIN_FILENO);
    ::alarm(5);  // a wait that never returns ends here, by SIGALRM
    wait();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(waiter, &status, WUNTRACED);
  if (WIFSTOPPED(status)) {
    ::kill(waiter, SIGKILL);
    ::waitpid(waiter, &status, 0);
    ::_exit(kStopped);
  }
  ::_exit(exitCode(status));
}

int finish(pid_t leader) {
  int status = 0;
  EXPECT_EQ(::waitpid(leader, &status, 0), leader);
  return exitCode(status);
}

// Pins a stopped run: a job in the background changed its terminal's mode for the key-press
// wait and was stopped by the terminal until brought to the foreground. Also pins a hang: a
// read that fails for good (EIO, where the job-control signals are ignored) made the wait spin
// for ever.
TEST(KeyWait, ABackgroundJobDoesNotWait) {
  const Terminal terminal = openTerminal();
  if (terminal.slaveName == nullptr) {
    GTEST_SKIP() << "no pseudo-terminals on this machine";
  }
  for (void (*wait)() : {waitForKeyPress, waitForEnter}) {
    for (const bool ignoreJobControl : {false, true}) {
      SCOPED_TRACE(wait == waitForKeyPress ? "key press" : "Enter");
      SCOPED_TRACE(ignoreJobControl ? "job-control signals ignored" : "default signals");
      const pid_t leader = startWaiter(terminal, wait, false, ignoreJobControl);
      ASSERT_GE(leader, 0);
      EXPECT_EQ(finish(leader), 0) << kStopped << ": stopped; 128 + 14: the wait did not return";
    }
  }
  ::close(terminal.master);
}

// Pins a wait that read a word: an empty line did not end it.
TEST(KeyWait, TheEnterWaitEndsAtTheLineEnd) {
  const Terminal terminal = openTerminal();
  if (terminal.slaveName == nullptr) {
    GTEST_SKIP() << "no pseudo-terminals on this machine";
  }
  for (const char* typed : {"\n", "any words\n"}) {
    SCOPED_TRACE(typed);
    const pid_t leader = startWaiter(terminal, waitForEnter, true, false);
    ASSERT_GE(leader, 0);
    const std::string text = typed;
    ASSERT_EQ(::write(terminal.master, typed, text.size() - 1), ssize_t(text.size() - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = 0;
    EXPECT_EQ(::waitpid(leader, &status, WNOHANG), 0) << "ended before the line end";
    ASSERT_EQ(::write(terminal.master, "\n", 1), 1);
    EXPECT_EQ(finish(leader), 0);
  }
  ::close(terminal.master);
}

}  // namespace
}  // namespace sylvara
