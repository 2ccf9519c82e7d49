#include "phylogeny/ultrametric.h"

#include <cstddef>
#include <vector>

#include "phylogeny/tree_queries.h"

namespace sylvara {

// Each tip is adjusted at its own position (the copy's tips in tip order pair up with the
// distances), never looked up by name, so a tip named "node" is treated like any other.
PhyloTree makeUltrametric(const PhyloTree& tree) {
  PhyloTree result(tree);
  const std::vector<double> d = rootDistances(tree);
  if (!isUltrametric(d)) {
    return result;
  }
  const double h = height(d);
  std::vector<PhyloTree::pre_order_iterator> tips = tipPositions(result);
  for (std::size_t i = 0; i < tips.size(); ++i) {
    if (h - d[i] != 0.0) {
      tips[i]->branchLength = (h - d[i]) + tips[i]->branchLength;
    }
  }
  return result;
}

}  // namespace sylvara
