#pragma once

#include "tree_class/phylo_tree.h"

namespace sylvara {

/// A copy of the tree in which every tip whose root distance d falls short of the height H
/// has its branch lengthened by H - d (both measured on the unchanged tree), so all tips end
/// at H up to the last bit of that addition. Shape, names and tip order are unchanged. Meant
/// for trees that passed isUltrametric; O(n · depth).
PhyloTree makeUltrametric(const PhyloTree& tree);

}  // namespace sylvara
