#pragma once

// What the fuzzers of whole runs share: a scratch folder, the input split at its first NUL byte
// into two files, and the run judged by its outcome. A run that ends with a notice and status 1
// is correct; any other failure status, or a failure that says nothing, is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_flow.h"

namespace fuzz {

inline const std::string& scratchDirectory() {
  static const std::string directory = [] {
    char pattern[] = "/tmp/sylvara-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) {
      std::abort();
    }
    return std::string(made);
  }();
  return directory;
}

/// Writes the bytes before the first NUL to `firstPath` and those after it to `secondPath`.
inline void writeInputPair(const std::uint8_t* data, std::size_t size, const std::string& firstPath,
                           const std::string& secondPath) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  std::ofstream(firstPath, std::ios::binary | std::ios::trunc) << input.substr(0, split);
  std::ofstream(secondPath, std::ios::binary | std::ios::trunc)
      << (split == std::string::npos ? std::string() : input.substr(split + 1));
}

/// Runs the program in process; traps on a status other than 0 and 1, and on a failure that
/// gives no reason (a missing file is reported on standard output).
inline void runAndCheck(const std::vector<std::string>& arguments) {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  sylvara::RunEnvironment environment{in, out, err};
  const int status = sylvara::runMain(arguments, environment);
  if (status != 0 && status != 1) {
    __builtin_trap();
  }
  if (status == 1 && err.str().empty() && out.str().find("does not exist") == std::string::npos) {
    __builtin_trap();
  }
}

}  // namespace fuzz
