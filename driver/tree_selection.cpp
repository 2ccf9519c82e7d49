#include "driver/tree_selection.h"

#include <cctype>
#include <limits>

namespace sylvara {

namespace {

// A positive decimal count without sign or blanks that fits a std::size_t, or nothing.
std::optional<std::size_t> positiveCount(const std::string& text) {
  if (text.empty() || text.size() > 18) {
    return std::nullopt;
  }
  std::size_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  if (value == 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<TreeSelection> parseTreeSelection(const std::string& text, std::string* error) {
  if (text == "all") {
    return TreeSelection{};
  }
  const std::size_t dash = text.find('-');
  if (dash == std::string::npos) {
    if (const std::optional<std::size_t> n = positiveCount(text)) {
      return TreeSelection{1, *n};
    }
  } else {
    const std::optional<std::size_t> from = positiveCount(text.substr(0, dash));
    const std::optional<std::size_t> to = positiveCount(text.substr(dash + 1));
    if (from && to && *from <= *to) {
      return TreeSelection{*from, *to};
    }
    if (from && to) {
      *error = "--trees " + text + " ends before it starts (FROM must not exceed TO)";
      return std::nullopt;
    }
  }
  *error =
      "--trees takes all, a number of trees N or a range FROM-TO (from 1), not \"" + text + "\"";
  return std::nullopt;
}

std::string selectionText(const TreeSelection& selection) {
  if (selection.last == 0) {
    return selection.first == 1 ? "all" : std::to_string(selection.first) + "-";
  }
  return std::to_string(selection.first) + "-" + std::to_string(selection.last);
}

}  // namespace sylvara
