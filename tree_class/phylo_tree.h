#pragma once

#include "tree_class/tree.h"
#include "tree_class/tree_node.h"

namespace sylvara {

/// The phylogeny: one TreeNode record per node, tips in pre-order are the tip order.
using PhyloTree = Tree<TreeNode>;

}  // namespace sylvara
