#pragma once

#include <stdexcept>

namespace sylvara {

/// A numerical routine that cannot deliver its result; printed in the run-time error form
/// ("Run-time error..." / message / "...now exiting to system...") with exit status 1.
class RunTimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace sylvara
