#include "phylogeny/ultrametric.h"

#include <cstddef>
#include <vector>

#include "phylogeny/tree_queries.h"

namespace sylvara {

// Each tip is adjusted at its own position (the copy's tips in tip order pair up with the
// original's), never looked up by name, so a tip named "node" is treated like any other.
PhyloTree makeUltrametric(const PhyloTree& tree) {
  const double h = height(tree);
  PhyloTree result(tree);
  std::vector<PhyloTree::const_pre_order_iterator> tips = tipPositions(tree);
  std::vector<PhyloTree::pre_order_iterator> targets = tipPositions(result);
  for (std::size_t i = 0; i < tips.size(); ++i) {
    const double d = rootDistance(tree, tips[i]);
    if (h - d != 0.0) {
      targets[i]->branchLength = (h - d) + targets[i]->branchLength;
    }
  }
  return result;
}

}  // namespace sylvara
