#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "meta/analysis_result.h"
#include "meta/group_design.h"
#include "phylogeny/group_subtrees.h"
#include "tree_class/phylo_tree.h"

namespace sylvara {

/// How section B gets its covariances.
struct PhylogeneticOptions {
  /// Build and factor the k × k matrices even where a faster route exists.
  bool forceDense = false;
  /// Bound on the threads of the dense factorisations (0: every core), as --threads gives it.
  int threads = 0;
  /// Bound on one structure's memory in bytes (--memory-limit); 0: the machine's available.
  double memoryLimit = 0.0;
  /// From this many groups on, the groups of one study leave the between-groups fit, each
  /// one's row taken by its own mean (the figures equal within rounding; on the dense route only
  /// where the other rows' factor costs fewer operations): below it the m × m product of the
  /// groups' indicator columns is cheap, above it its memory grows as m².
  std::size_t absorbFromGroups = 1000;
};

/// Section B: the grouped fixed- and random-effects meta-analysis with V = S·R·S, R the tree's
/// phylogenetic correlation and S = diag(√v); each group's statistics under the correlation of
/// the tree pruned to that group; τ² as in section A, from v alone; the within-groups and
/// group tests also on degrees of freedom reduced by the polytomies of the tree concerned.
/// Branch lengths enter rounded to 6 significant digits, each tree (the whole one and every
/// pruned one) rounded once. y, v and codes are parallel, in the tree's tip order (one study per
/// tip). Fills every field of the result, polyLines included; prints nothing. Throws InputError
/// naming the tips (and the group) when a tip lies at distance 0 from the root of the tree or of
/// a pruned tree, or so far from it that the covariance leaves the double range, and
/// NumericalError naming section B, the matrix and the tip when a covariance is singular or not
/// positive definite. Memory: the k × k matrix on the dense route, O(k) on the tree pass, and
/// the m × m product of the groups' indicator columns (of the groups of several studies only
/// where the others are absorbed); throws InputError before allocating it when it would pass
/// the memory bound.
AnalysisResult phylogeneticMetaAnalysis(const std::vector<double>& y, const std::vector<double>& v,
                                        const std::vector<std::string>& codes,
                                        const PhyloTree& tree, const PhylogeneticOptions& options);

/// One pruned tree per group of `design` (whose studies are the tree's tips in tip order), in
/// group order: the tree cut down to that group's tips as pruneToGroups cuts it, in time
/// O(tree size) plus the size of the groups' own pruned trees and the paths merged into them.
std::vector<PrunedTree> splitTreeByGroup(const PhyloTree& tree, const GroupDesign& design);

}  // namespace sylvara
