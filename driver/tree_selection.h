#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace sylvara {

/// Which trees of a tree file a run analyses: positions first..last, 1-based and inclusive;
/// last 0 runs to the end of the file.
struct TreeSelection {
  std::size_t first = 1;
  std::size_t last = 0;
};

/// Reads the value of --trees: "all", "N" (the first N) or "FROM-TO" (1-based, inclusive).
/// Returns nothing and sets `error` to the usage message for anything else.
std::optional<TreeSelection> parseTreeSelection(const std::string& text, std::string* error);

/// The selection as the user would write it: "all", "1-50", "7-7".
std::string selectionText(const TreeSelection& selection);

}  // namespace sylvara
