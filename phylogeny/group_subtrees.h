#pragma once

#include <string>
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

/// The tree cut down to the tips named in `names`: other tips go, branches left without tips
/// go, and every internal node left with one child is merged into it (the child's length
/// becomes the sum of both). A root left with one child is replaced by its descendant, which
/// gets length 0 and node number 0. Kept tips keep their records and relative order. With
/// exactly one name the result is a root with that one tip at its root distance in `tree`
/// (6 significant digits), or an empty tree when no node has the name. O(tree size); the
/// receiver is unchanged.
PrunedTree pruneTo(const PhyloTree& tree, const std::vector<std::string>& names);

/// As pruneTo, with the kept tips chosen by tip-order flags (keep.size() = number of tips);
/// one kept tip takes the one-name form. Unlike a name, a flag cannot select the root.
PrunedTree pruneToTips(const PhyloTree& tree, const std::vector<bool>& keep);

}  // namespace sylvara
