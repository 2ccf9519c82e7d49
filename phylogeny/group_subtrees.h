#pragma once

#include <vector>

#include "tree_class/phylo_tree.h"

namespace sylvara {

/// A tree pruned to some of its tips.
struct PrunedTree {
  PhyloTree tree;
  /// The old root was dropped for a descendant that kept more than two children; the report
  /// prints a "poly" line for each such tree.
  bool newRootIsPolytomy = false;
};

/// The tree cut down to the tips flagged in `keep` (tip order, keep.size() = number of tips):
/// other tips go, branches left without tips go, and every internal node left with one child is
/// merged into it (the child's length becomes the sum of both, added from the top). A root left
/// with one child is replaced by its descendant, which gets length 0 and node number 0. Kept tips
/// keep their records and relative order. With exactly one kept tip the result is a root (named
/// "node") with that one tip at its root distance in `tree` (6 significant digits), holding the
/// tip's study data; with none, an empty tree. O(tree size); the receiver is unchanged.
PrunedTree pruneToTips(const PhyloTree& tree, const std::vector<bool>& keep);

}  // namespace sylvara
