#include "tree_class/tree_index.h"

#include <algorithm>
#include <cassert>

namespace sylvara {

// In pre-order, the parent of node i is the deepest node before i whose subtree is still open:
// climbing from i − 1 passes only nodes whose subtrees close before i, each of them once over
// the whole walk, so finding every parent costs O(n) in all, with no stack.
TreeIndex::TreeIndex(const PhyloTree& tree) {
  const std::size_t n = tree.size();
  node_.reserve(n);
  parent_.reserve(n);
  depth_.reserve(n);
  rootDistance_.reserve(n);
  tipsBefore_.reserve(n + 1);
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    const std::size_t i = node_.size();
    std::size_t parent = kNoParent;
    if (i > 0) {
      const PhyloTree::const_position up = tree.parent(it);
      parent = i - 1;
      while (node_[parent] != up) {
        parent = parent_[parent];
      }
    }
    node_.push_back(it);
    parent_.push_back(parent);
    tipsBefore_.push_back(tipNode_.size());
    if (parent == kNoParent) {
      depth_.push_back(0);
      rootDistance_.push_back(0.0);
    } else {
      depth_.push_back(depth_[parent] + 1);
      rootDistance_.push_back(rootDistance_[parent] + it->branchLength);
    }
    if (!it->isInternal) {
      tipNode_.push_back(i);
    }
  }
  tipsBefore_.push_back(tipNode_.size());
  // A subtree ends where its last descendant's does: children come after their parent.
  end_.resize(node_.size());
  for (std::size_t i = node_.size(); i-- > 0;) {
    end_[i] = std::max(end_[i], i + 1);
    if (parent_[i] != kNoParent) {
      end_[parent_[i]] = std::max(end_[parent_[i]], end_[i]);
    }
  }
}

std::size_t TreeIndex::commonAncestor(std::size_t a, std::size_t b) const {
  assert(a <= b && b < size() && "nodes in pre-order");
  while (!contains(a, b)) {
    a = parent_[a];
  }
  return a;
}

}  // namespace sylvara
