// Coverage-guided fuzzing of a run over every tree of a file (--trees all, on two threads). The
// input is split at its first NUL byte into a tree file and an effect-size file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "run_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string treePath = fuzz::scratchDirectory() + "/trees.nex";
  const std::string dataPath = fuzz::scratchDirectory() + "/data.txt";
  fuzz::writeInputPair(data, size, treePath, dataPath);
  fuzz::runAndCheck(
      {"--no-report", "--no-wait", "--trees", "all", "--threads", "2", treePath, dataPath});
  return 0;
}
