#include "meta/group_design.h"

#include <unordered_map>

namespace sylvara {

GroupDesign makeGroupDesign(const std::vector<std::string>& codes) {
  GroupDesign design;
  design.groupOf.reserve(codes.size());
  // A hash of the labels keeps this linear when nearly every study forms its own group.
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const auto [it, inserted] = index.emplace(codes[i], design.labels.size());
    if (inserted) {
      design.labels.push_back(codes[i]);
      design.members.emplace_back();
    }
    design.groupOf.push_back(it->second);
    design.members[it->second].push_back(i);
  }
  return design;
}

}  // namespace sylvara
