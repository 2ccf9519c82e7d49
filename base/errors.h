#pragma once

#include <stdexcept>
#include <string>

namespace sylvara {

/// A fault that ends the run as a notice ("ERROR: <what> ACTION: <action>") on standard error
/// with exit status 1. The two kinds differ only in what is at fault, so that callers can catch
/// the one they expect.
class Notice : public std::runtime_error {
 public:
  explicit Notice(const std::string& what, std::string action = "Exiting system")
      : std::runtime_error(what), action_(std::move(action)) {}
  const std::string& action() const { return action_; }

 private:
  std::string action_;
};

/// A fault in an input file.
class InputError : public Notice {
 public:
  using Notice::Notice;
};

/// A covariance matrix that is singular or not positive definite, or figures beyond the double
/// range.
class NumericalError : public Notice {
 public:
  using Notice::Notice;
};

/// A numerical routine that cannot deliver its result; printed in the run-time error form
/// ("Run-time error..." / message / "...now exiting to system...") with exit status 1.
class RunTimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A tree text that cannot be a tree at all; printed in the run-time error form, exit status 1.
class TreeFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace sylvara
