#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sylvara {

/// The group structure of a set of studies in index form: what the analyses use instead of a
/// dense k × m indicator matrix.
struct GroupDesign {
  std::vector<std::string> labels;                // distinct codes, in order of first appearance
  std::vector<std::size_t> groupOf;               // per study: index into `labels`
  std::vector<std::vector<std::size_t>> members;  // per group: its studies, in study order

  std::size_t studyCount() const { return groupOf.size(); }
  std::size_t groupCount() const { return labels.size(); }
};

/// The design of the given per-study code texts (groups compared as texts). O(k).
GroupDesign makeGroupDesign(const std::vector<std::string>& codes);

}  // namespace sylvara
