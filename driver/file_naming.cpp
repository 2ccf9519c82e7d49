#include "driver/file_naming.h"

#include <limits>
#include <sstream>

#include "outputs/format/console.h"

namespace sylvara {

ClaimedName uniqueFileName(const std::string& base,
                           const std::function<NameClaim(const std::string&)>& claim,
                           Console& console) {
  std::string current = base;
  for (;;) {
    const NameClaim outcome = claim(current);
    if (outcome == NameClaim::kClaimed) {
      break;
    }
    const std::string next = nextFileName(current);
    if (outcome == NameClaim::kFailed || next == current) {
      return {current, false};
    }
    current = next;
  }
  if (current != base) {
    console.printNotice(base + " already exists", "Saved file to " + current);
  }
  return {current, true};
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
