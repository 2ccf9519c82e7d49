#pragma once

#include <cstddef>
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

/// The tree cut down to each set of tips in `groups` (tip-order indices, increasing, each below
/// the number of tips), one pruned tree per set in that order: other tips go, branches left
/// without tips go, and every internal node left with one child is merged into it (the child's
/// length becomes the sum of both, added from the top). A root left with one child is replaced
/// by its descendant, which gets length 0 and node number 0. Kept nodes keep their records and
/// relative order. A set of one tip gives a root (named "node") with that tip at its root
/// distance in `tree` (6 significant digits, rootDistances' sum), holding the tip's study data;
/// an empty set, an empty tree. Time O(n) for the tree plus, per set, O(s log s) for its s tips
/// and the number of nodes on the paths that join them; the receiver is unchanged.
std::vector<PrunedTree> pruneToGroups(const PhyloTree& tree,
                                      const std::vector<std::vector<std::size_t>>& groups);

/// pruneToGroups for the one set of tips flagged in `keep` (tip order, one flag per tip).
PrunedTree pruneToTips(const PhyloTree& tree, const std::vector<bool>& keep);

/// The tree cut down to the tips flagged in `keep` (tip order, one flag per tip) with its root
/// kept in place: as pruneToTips, except that the root stays, its record unchanged, even with
/// one child, so every kept tip keeps its root distance (up to the order of the additions) and
/// the covariance of the kept tips is the whole tree's restricted to them. No tip kept: an empty
/// tree. Time O(n).
PhyloTree pruneKeepingRoot(const PhyloTree& tree, const std::vector<bool>& keep);

}  // namespace sylvara
