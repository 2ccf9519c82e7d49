#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace sylvara {

/// The streams and terminal facts of one run, so that a run can be driven from tests.
struct RunEnvironment {
  RunEnvironment(std::istream& input, std::ostream& output, std::ostream& errors)
      : in(input), out(output), err(errors) {}
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool stdoutIsTerminal = false;
  bool stdinIsTerminal = false;
  bool stderrIsTerminal = false;  // a progress line is shown there during long phases
  bool utf8Locale = false;
  std::function<void()> waitForKey;    // the final key-press wait; empty: none
  std::function<void()> waitForEnter;  // the wait after a missing input file; empty: none
};

/// The whole run: banner, phylogeny, study data, sections A, B and C, literature note, saved
/// report, key-press wait. `arguments` excludes the program name. Returns the exit status:
/// 0 after a normal run, 1 after any fatal error message or a report file that could not be
/// saved, 2 for an invalid command line.
int runMain(const std::vector<std::string>& arguments, RunEnvironment& environment);

}  // namespace sylvara
