#pragma once

#include <functional>
#include <iosfwd>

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

}  // namespace sylvara
