// Coverage-guided fuzzing of `sylvara pool`. The input is split at its first NUL byte into two
// slice documents, pooled with --json and --csv. Refusing malformed or mismatched slices with a
// notice and status 1 is a correct outcome; a crash or sanitizer report is not.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "driver/run_flow.h"

namespace {

const std::string& scratchDirectory() {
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

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string& dir = scratchDirectory();
  writeFile(dir + "/s1.json", input.substr(0, split));
  writeFile(dir + "/s2.json", split == std::string::npos ? std::string() : input.substr(split + 1));

  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  sylvara::RunEnvironment environment{in, out, err};
  const int status = sylvara::runMain({"pool", "--json", dir + "/p.json", "--csv", dir + "/p.csv",
                                       dir + "/s1.json", dir + "/s2.json"},
                                      environment);
  if (status != 0 && status != 1) {
    __builtin_trap();
  }
  if (status == 1 && err.str().empty()) {
    __builtin_trap();  // a failure must say why
  }
  return 0;
}
