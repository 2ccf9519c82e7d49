#include <langinfo.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "driver/key_wait.h"
#include "driver/run_flow.h"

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

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on standard output must end in a message and status 1, not a silent signal.
  ::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  sylvara::RunEnvironment environment{std::cin, std::cout, std::cerr};
  environment.stdoutIsTerminal = ::isatty(STDOUT_FILENO) != 0;
  environment.stdinIsTerminal = ::isatty(STDIN_FILENO) != 0;
  environment.stderrIsTerminal = ::isatty(STDERR_FILENO) != 0;
  environment.utf8Locale = localeIsUtf8();
  environment.waitForKey = sylvara::waitForKeyPress;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return sylvara::runMain(arguments, environment);
}
