#pragma once

#include "tree_class/phylo_tree.h"

namespace sylvara {

/// How a model of evolution reshapes a tree so that its shared-path matrix is the model's
/// covariance (up to a factor per tip, which a correlation drops).
enum class BranchTransform {
  kLambda,             // internal branches times λ, tip branches keeping every tip's root distance
  kKappa,              // every branch length to the power κ
  kDelta,              // every node's root distance h to (h/T)^δ, T the largest tip's
  kOrnsteinUhlenbeck,  // a branch from height a to b gets e^{2α(b−T)} − e^{2α(a−T)}, above
                       // the root a branch of e^{−2αT}: shared paths e^{2α(t−T)}
};

/// A copy of `tree` transformed by `transform` with parameter `theta` (λ ≥ 0, κ > 0, δ > 0,
/// α ≥ 0); shape, names and tip order unchanged, except that kOrnsteinUhlenbeck puts a new
/// root of one child above the old one, whose branch (which counts) carries the constant. A λ
/// past largestLambda would give a tip a negative branch: it gets 0. O(n).
PhyloTree transformedTree(const PhyloTree& tree, BranchTransform transform, double theta);

/// The largest λ for which no tip branch turns negative: the least h(tip)/h(its parent) over
/// tips whose parent lies below the root; +∞ when every tip hangs from the root. O(n).
double largestLambda(const PhyloTree& tree);

}  // namespace sylvara
