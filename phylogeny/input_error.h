#pragma once

#include <stdexcept>
#include <string>

namespace sylvara {

/// A fault in an input file. The entry point prints it as a notice
/// ("ERROR: <what> ACTION: <action>") on standard error and exits with status 1.
class InputError : public std::runtime_error {
 public:
  explicit InputError(const std::string& what, std::string action = "Exiting system")
      : std::runtime_error(what), action_(std::move(action)) {}
  const std::string& action() const { return action_; }

 private:
  std::string action_;
};

/// A tree text that cannot be a tree at all; printed in the run-time error form
/// ("Run-time error..." / message / "...now exiting to system...") with exit status 1.
class TreeFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace sylvara
