// Coverage-guided fuzzing of `sylvara pool`. The input is split at its first NUL byte into two
// slice documents, pooled with --json and --csv; refusing malformed or mismatched slices with a
// notice and status 1 is a correct outcome.
#include <cstddef>
#include <cstdint>
#include <string>

#include "run_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& dir = fuzz::scratchDirectory();
  fuzz::writeInputPair(data, size, dir + "/s1.json", dir + "/s2.json");
  fuzz::runAndCheck({"pool", "--json", dir + "/p.json", "--csv", dir + "/p.csv", dir + "/s1.json",
                     dir + "/s2.json"});
  return 0;
}
