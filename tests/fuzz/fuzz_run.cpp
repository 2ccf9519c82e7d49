// Coverage-guided fuzzing of a whole run. The input is split at its first NUL byte into a tree
// text and an effect-size text; both are written to files and the program runs on them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "run_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string treePath = fuzz::scratchDirectory() + "/tree.txt";
  const std::string dataPath = fuzz::scratchDirectory() + "/data.txt";
  fuzz::writeInputPair(data, size, treePath, dataPath);
  fuzz::runAndCheck({"--no-report", "--no-wait", treePath, dataPath});
  return 0;
}
