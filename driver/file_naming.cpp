#include "driver/file_naming.h"

#include <limits>
#include <sstream>

#include "driver/console.h"
#include "driver/study_table.h"

namespace sylvara {

std::string uniqueFileName(const std::string& base, Console& console) {
  std::string current = base;
  while (fileExists(current)) {
    const std::string next = nextFileName(current);
    if (next == current) {
      break;  // a name this sequence cannot advance; never the case for the report's base name
    }
    current = next;
  }
  if (current != base) {
    console.printNotice(base + " already exists", "Saved file to " + current);
  }
  return current;
}

std::string nextFileName(const std::string& name) {
  if (name.empty() || name.back() != ')') {
    return name + "(1)";
  }
  const std::size_t open = name.rfind('(');
  if (open == std::string::npos || open <= 1) {
    return name;
  }
  const std::size_t close = name.find(')', open);
  const std::string number = name.substr(open + 1, close - open - 1);
  const std::string prefix = name.substr(0, name.find('('));
  const std::int64_t counter = std::int64_t{textToInt(number)} + 1;
  if (counter > std::numeric_limits<std::int32_t>::max()) {
    return name;
  }
  return prefix + "(" + intToText(static_cast<std::int32_t>(counter)) + ")";
}

std::int32_t textToInt(const std::string& text) {
  std::istringstream stream(text);
  std::int32_t value = 0;
  stream >> value;
  return stream.fail() ? 0 : value;
}

std::string intToText(std::int32_t value) { return std::to_string(value); }

}  // namespace sylvara
