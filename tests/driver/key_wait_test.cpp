#include "driver/key_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace sylvara {
namespace {

// Exit status of a process that runs the wait, or 128 + the signal that ended it.
int exitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Pins a hang: a read that fails for good (here EIO, as for a background job whose terminal
// refuses it input) made the wait spin at full speed for ever instead of returning.
TEST(KeyWait, ReturnsWhenTheTerminalRefusesInput) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) {
    GTEST_SKIP() << "no pseudo-terminals on this machine";
  }
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const char* slaveName = ::ptsname(master);
  ASSERT_NE(slaveName, nullptr);

  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    // A new session whose controlling terminal is the pseudo-terminal; the waiting process
    // runs in a background process group of it and ignores SIGTTIN, so its reads fail with EIO.
    ::setsid();
    const int slave = ::open(slaveName, O_RDWR);
    if (slave < 0) {
      ::_exit(3);
    }
    const pid_t waiter = ::fork();
    if (waiter == 0) {
      ::setpgid(0, 0);
      ::signal(SIGTTIN, SIG_IGN);
      ::signal(SIGTTOU, SIG_IGN);
      ::dup2(slave, STDIN_FILENO);
      ::alarm(5);  // a wait that never returns ends here, by SIGALRM
      waitForKeyPress();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(waiter, &status, 0);
    ::_exit(exitCode(status));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);
  ::close(master);
  EXPECT_EQ(exitCode(status), 0) << "128 + 14 is SIGALRM: the wait did not return";
}

}  // namespace
}  // namespace sylvara
