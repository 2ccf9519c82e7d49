#include "tree_class/tree_index.h"

#include <cassert>

namespace sylvara {

// In pre-order, the parent of node i is the deepest node before i whose subtree is still open:
// climbing from i − 1 passes only nodes whose subtrees close before i, each of them once over
// the whole walk, so finding every parent costs O(n) in all, with no stack. A subtree ends
// where the next node outside it starts, which is when the climb passes its top.
TreeIndex::TreeIndex(const PhyloTree& tree) {
  const std::size_t n = tree.size();
  assert(n < std::size_t{UINT32_MAX} && "a tree of fewer than 2^32 − 1 nodes");
  node_.reserve(n);
  parent_.reserve(n);
  depth_.reserve(n);
  rootDistance_.reserve(n);
  tipsBefore_.reserve(n + 1);
  end_.assign(n, static_cast<Index>(n));
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    const Index i = static_cast<Index>(node_.size());
    Index parent = 0;
    if (i > 0) {
      const PhyloTree::const_position up = tree.parent(it);
      parent = i - 1;
      while (node_[parent] != up) {
        end_[parent] = i;
        parent = parent_[parent];
      }
      depth_.push_back(depth_[parent] + 1);
      rootDistance_.push_back(rootDistance_[parent] + it->branchLength);
    } else {
      depth_.push_back(0);
      rootDistance_.push_back(0.0);
    }
    node_.push_back(it);
    parent_.push_back(parent);
    tipsBefore_.push_back(static_cast<Index>(tipNode_.size()));
    if (!it->isInternal) {
      tipNode_.push_back(i);
    }
  }
  tipsBefore_.push_back(static_cast<Index>(tipNode_.size()));
}

std::size_t TreeIndex::commonAncestor(std::size_t a, std::size_t b) const {
  assert(a <= b && b < size() && "nodes in pre-order");
  while (!contains(a, b)) {
    a = parent_[a];
  }
  return a;
}

}  // namespace sylvara
