#pragma once

#include "tree_class/phylo_tree.h"

namespace sylvara {

/// For a tree that passes isUltrametric: a copy in which every tip whose root distance d falls
/// short of the height H has its branch lengthened by H - d (both measured on the unchanged
/// tree, by rootDistances), so all tips end at H up to the last bit of that addition. Any
/// other tree comes back as an unchanged copy: the rule that calls a tree ultrametric is the
/// one that allows evening it out. Shape, names and tip order are unchanged. O(n).
PhyloTree makeUltrametric(const PhyloTree& tree);

}  // namespace sylvara
