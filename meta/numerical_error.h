#pragma once

#include <stdexcept>
#include <string>

namespace sylvara {

/// A covariance matrix that is singular or not positive definite. Printed as a notice
/// ("ERROR: <what> ACTION: <action>") on standard error, exit status 1.
class NumericalError : public std::runtime_error {
 public:
  explicit NumericalError(const std::string& what, std::string action = "Exiting system")
      : std::runtime_error(what), action_(std::move(action)) {}
  const std::string& action() const { return action_; }

 private:
  std::string action_;
};

}  // namespace sylvara
