#pragma once

#include <string>

#include "tree_class/phylo_tree.h"

namespace sylvara {

// A root distance as first defined: from the first node in pre-order that carries the name,
// branch lengths added upwards until the node numbered 0. The position-based queries must
// match it bit for bit on trees with unique tip names. Precondition: some node has the name.
inline double namedRootDistance(const PhyloTree& tree, const std::string& name) {
  auto node = tree.begin();
  while (node->name != name) {
    ++node;
  }
  double sum = 0.0;
  for (; node->nodeId != 0; node = tree.parent(node)) {
    sum += node->branchLength;
  }
  return sum;
}

}  // namespace sylvara
