// Coverage-guided fuzzing of the effect-size reader: every input either parses or is refused
// with an InputError; anything else (a crash, a sanitizer report, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/errors.h"
#include "driver/study_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const sylvara::StudyTable table = sylvara::parseStudyTable(text, "fuzz.txt");
    if (table.speciesNames.size() != table.effectSizes.size() ||
        table.effectSizes.size() != table.variances.size() ||
        table.variances.size() != table.groupCodes.size()) {
      __builtin_trap();
    }
  } catch (const sylvara::InputError&) {
  }
  return 0;
}
