// Coverage-guided fuzzing of a run over every tree of a file (--trees all, on two threads). The
// input is split at its first NUL byte into a tree file and an effect-size file. A run that ends
// with a notice and status 1 is a correct outcome; a crash, a hang or a sanitizer report is not.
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
  const std::string treePath = scratchDirectory() + "/trees.nex";
  const std::string dataPath = scratchDirectory() + "/data.txt";
  writeFile(treePath, input.substr(0, split));
  writeFile(dataPath, split == std::string::npos ? std::string() : input.substr(split + 1));

  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  sylvara::RunEnvironment environment{in, out, err};
  const int status = sylvara::runMain(
      {"--no-report", "--no-wait", "--trees", "all", "--threads", "2", treePath, dataPath},
      environment);
  if (status != 0 && status != 1) {
    __builtin_trap();
  }
  if (status == 1 && err.str().empty() && out.str().find("does not exist") == std::string::npos) {
    __builtin_trap();  // a failure must say why
  }
  return 0;
}
