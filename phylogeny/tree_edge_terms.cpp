/*
 * Combines the two messages treeMessages hands over at a node, up and outside, into a conductance
 * and a row of projections, stored under the node's TreeIndex number.
 */
#include "phylogeny/tree_edge_terms.h"

#include <cassert>
#include <cstddef>
#include <vector>

#include "phylogeny/tree_messages.h"

namespace sylvara {

TreeEdgeTerms treeEdgeTerms(const PhyloTree& tree, const std::vector<double>& tipExtension,
                            const std::vector<double>& z, int columns, const TipRows& rows) {
  return treeEdgeTerms(tree, TreeIndex(tree), tipExtension, z, columns, rows);
}

TreeEdgeTerms treeEdgeTerms(const PhyloTree& tree, const TreeIndex& index,
                            const std::vector<double>& tipExtension, const std::vector<double>& z,
                            int columns, const TipRows& rows) {
  assert(columns >= 0 && "a negative number of columns");
  const std::size_t p = static_cast<std::size_t>(columns);
  TreeEdgeTerms terms;
  terms.columns = p;
  terms.conductance.assign(index.size(), 0.0);
  // Row-major by node: with p = 3, node 2 owns entries 6 to 8.
  terms.projection.assign(index.size() * p, 0.0);
  treeMessages(tree, index, tipExtension, z, p, rows, [&](const NodeMessages& at) {
    const double total = at.upVariance + at.outsideVariance;
    // Negated so that a NaN total is refused along with zero; the node then keeps its initial
    // zeros.
    if (!(total > 0.0)) {
      return false;
    }
    terms.conductance[at.node] = 1.0 / total;
    for (std::size_t c = 0; c < p; ++c) {
      // Variances 1 and 3 with values 5 and 1 give conductance 0.25 and projection 1.
      terms.projection[at.node * p + c] = (at.up[c] - at.outside[c]) / total;
    }
    return true;
  });
  return terms;
}

}  // namespace sylvara
