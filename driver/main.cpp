#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <clocale>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "driver/key_wait.h"
#include "driver/run_flow.h"
#include "driver/signal_cleanup.h"

namespace {

bool localeIsUtf8() {
  if (std::setlocale(LC_CTYPE, "") == nullptr) {
    return false;
  }
  const char* codeset = nl_langinfo(CODESET);
  const bool utf8 = codeset != nullptr &&
                    (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
  // Everything else (number formatting above all) stays in the "C" locale.
  std::setlocale(LC_CTYPE, "C");
  return utf8;
}

// A standard stream that is closed would otherwise lend its number to the next file opened, and
// the report (or the notices) would land in that file. False when /dev/null cannot be opened.
bool openClosedStandardStreams() {
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free number: this one, as those below it are open.
    const int opened = ::open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != descriptor) {
      return false;
    }
  }
  return true;
}

// The fits allocate and free buffers of megabytes at every likelihood evaluation. With glibc's
// default, sliding thresholds the main thread's heap hands that memory back to the system and
// faults it in again each time: a quarter of a one-thread sample of trees went to the kernel.
// Fixed thresholds keep it for reuse; blocks of 64 MiB and more still come from and go back to
// the system, so the peak does not grow.
void keepFreedMemoryForReuse() {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (!openClosedStandardStreams()) {
    std::cerr << "sylvara: a standard stream is closed and /dev/null cannot take its place\n";
    return 1;
  }
  // A closed pipe on standard output, or a file beyond the size limit, must end in a message
  // and status 1, not a silent signal.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  keepFreedMemoryForReuse();
  sylvara::installCleanupHandlers();
  std::ios::sync_with_stdio(false);
  sylvara::RunEnvironment environment{std::cin, std::cout, std::cerr};
  environment.stdoutIsTerminal = ::isatty(STDOUT_FILENO) != 0;
  environment.stdinIsTerminal = ::isatty(STDIN_FILENO) != 0;
  environment.stderrIsTerminal = ::isatty(STDERR_FILENO) != 0;
  environment.utf8Locale = localeIsUtf8();
  environment.waitForKey = sylvara::waitForKeyPress;
  environment.waitForEnter = sylvara::waitForEnter;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return sylvara::runMain(arguments, environment);
}
