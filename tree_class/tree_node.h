#pragma once

#include <cstdint>
#include <string>

namespace sylvara {

/// The record held by every node of a phylogeny. Internal nodes are all named "node";
/// the study fields are set on tips when the effect-size table is attached.
struct TreeNode {
  bool isInternal = false;
  std::int32_t nodeId = 0;    // creation order in the reader; the root is 0
  double branchLength = 0.0;  // length of the edge above the node; 0 for the root
  double nodeValue = -5.0;    // working value, read by no operation
  std::string name;
  bool nodeFlag = true;  // working flag, read by no operation
  double effectSize = 0.0;
  double variance = 0.0;
  double extraValue = 0.0;  // a third per-study value the data file does not supply
  std::int32_t groupCode = 0;
};

}  // namespace sylvara
