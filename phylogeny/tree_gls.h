#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/errors.h"
#include "tree_class/phylo_tree.h"

namespace sylvara {

/// Generalised least squares on a tree covariance without forming the matrix.
///
/// The tree covariance of a tree with per-tip extensions e is
///   C(i, j) = length of the root path that tips i and j share, plus e(i) when i = j,
/// every branch length entering as it is stored (a caller that wants the lengths rounded rounds
/// the tree first) and the root's own length never counting. The pass is a post-order walk
/// (Felsenstein's pruning in the form of Ho & Ané 2014, here in its independent-contrasts form):
/// each subtree hands its parent the generalised least-squares estimate x of its top node's
/// value, with its variance V, and the cross-products R of its contrasts; a branch of length t
/// above adds t to V, and two subtrees merge through the contrast of their estimates, whose
/// variance is the sum of theirs. At the root, Z′C⁻¹Z = R + x·xᵀ/V and ln det C is the sum of the
/// logarithms of every contrast variance and of V. A tip at zero distance from its parent node
/// (zero branch, no extension) has variance 0 and fixes that node's value exactly, which is no
/// obstacle unless C really is singular.
///
/// Group indicator columns are carried sparsely: a node holds estimates and products only for
/// the groups that have tips below it, so a merge costs O((p + u)²) for the u groups present
/// below the two subtrees.

/// Z′C⁻¹Z and ln det C for the tip columns Z = [z | X], X the indicators of `groups` groups.
struct TreeCrossProducts {
  int columns = 0;                    // p, the columns of z
  std::size_t groups = 0;             // m, the indicator columns
  std::vector<double> product;        // z′C⁻¹z, p × p, row-major, symmetric
  std::vector<double> mixed;          // z′C⁻¹X, p × m, row-major (empty without groups)
  std::vector<double> groupProducts;  // X′C⁻¹X, m × m, row-major, symmetric (or not wanted)
  double logDeterminant = 0.0;        // ln det C
};

/// A tree covariance that is exactly singular. Either a tip lies at zero distance from an
/// earlier tip (every branch between them has length zero and neither has an extension), so
/// their rows of C are equal, or a tip lies at zero distance from the root, so its row is zero.
/// The tip reported is the first in tip order at which a Cholesky factorization of C would
/// break down.
class SingularTreeCovariance : public NumericalError {
 public:
  SingularTreeCovariance(const std::string& what, int tip, int otherTip)
      : NumericalError(what), tip_(tip), otherTip_(otherTip) {}
  /// Tip-order index of the offending tip.
  int tip() const { return tip_; }
  /// Tip-order index of the earliest tip it coincides with; -1 when it sits on the root.
  int otherTip() const { return otherTip_; }

 private:
  int tip_;
  int otherTip_;
};

/// Several group columns per tip, in compressed rows: tip t's entries are value[e] in column
/// group[e] for start[t] ≤ e < start[t + 1], its groups strictly ascending; start has k + 1
/// entries.
struct TipGroupLists {
  std::vector<std::size_t> start;
  std::vector<std::size_t> group;
  std::vector<double> value;
};

/// Group columns, carried sparsely, each group holding some tip. Either one group per tip: tip
/// i's entry is value[i] (1 when `value` is null) in column groupOf[i] < count and 0 in the
/// others; or, with `lists` set (and groupOf null), the entries of lists, columns < count.
struct TipGroups {
  const std::vector<std::size_t>* groupOf = nullptr;  // null: no single-group columns
  std::size_t count = 0;
  const std::vector<double>* value = nullptr;
  const TipGroupLists* lists = nullptr;  // null: no lists
  bool block = true;  // false: X′C⁻¹X is not wanted, and groupProducts stays empty
};

/// How the pass reads tip t's row of z: its entries z[c·k + row[t]] (row[t] = t when `row` is
/// null), each times scale[t] (1 when `scale` is null); so a caller's weights and its own order of
/// rows reach the pass without a copy of the columns.
struct TipRows {
  const std::vector<double>* scale = nullptr;
  const std::vector<std::size_t>* row = nullptr;  // a permutation of 0 .. k − 1
};

/// Z′C⁻¹Z and ln det C of the tree covariance C plus diag(tipExtension), in one post-order pass,
/// iterative. z is k × columns, column-major as the covariance seam holds it (column c is
/// z[c·k .. (c + 1)·k)), read through `rows`; tipExtension has k entries, in tip order; Z also
/// holds the columns of `groups`. Time O(k·columns²) without groups, O(Σ (columns + u)²) over the
/// merges with them (O(Σ columns·(columns + u)) without X′C⁻¹X); working memory that of the open
/// nodes. Polytomies, single-child nodes and childless internal nodes (which hold no tip) are taken
/// as they stand. Throws SingularTreeCovariance when C is singular, and NumericalError when a
/// branch length or an extension is negative or not finite (the pass needs C to be a sum of
/// non-negative terms).
TreeCrossProducts treeCrossProducts(const PhyloTree& tree, const std::vector<double>& tipExtension,
                                    const std::vector<double>& z, int columns,
                                    const TipGroups& groups = {}, const TipRows& rows = {});

/// The directions along which treeGroupTangents differentiates in one pass.
constexpr std::size_t kTangentDirections = 4;

/// A weighting of the group block G = X′C⁻¹X (m × m) for treeGroupTangents: W, m × m
/// row-major, not necessarily symmetric, its row a taken valueRow[a] times in the sum of G and
/// tangentRow[a] times in the sums of its derivatives.
struct GroupWeights {
  const std::vector<double>* matrix = nullptr;
  const std::vector<double>* valueRow = nullptr;
  const std::vector<double>* tangentRow = nullptr;
};

/// ln det C and a weighted sum of the group block G of treeCrossProducts, with their exact
/// derivatives along kTangentDirections directions in the branch lengths and tip extensions.
struct TreeGroupTangents {
  double logDeterminant = 0.0;                 // ln det C
  std::vector<double> logDeterminantTangents;  // its derivative along each direction
  double groupSum = 0.0;                       // Σ valueRow[a]·W(a, b)·G(a, b)
  std::vector<double> groupSumTangents;  // Σ tangentRow[a]·W(a, b)·∂G(a, b) along each direction
};

/// treeCrossProducts without dense columns, differentiated in forward mode: lengthTangents holds
/// per node in post-order (the root last) the derivatives of its branch length, its tip's
/// extension included, along each direction (node-major, kTangentDirections a node; the root's
/// are not read). The derivatives of G are summed against `weights` as the pass goes, so that
/// besides the weights it holds no m × m array: the time of treeCrossProducts' group pass a few
/// times over, the memory of its open nodes about five times. ln det C is treeCrossProducts'
/// own, G's sum equal to its block's to rounding. Throws what treeCrossProducts throws for the
/// same tree.
TreeGroupTangents treeGroupTangents(const PhyloTree& tree, const std::vector<double>& tipExtension,
                                    const std::vector<double>& lengthTangents,
                                    const TipGroups& groups, const GroupWeights& weights);

/// Largest relative spread (max − min)/(max + min) of the tips' root distances under which
/// section B's covariance may take the tree pass.
constexpr double kTreePassSpread = 1e-5;

/// True when the tree pass gives section B's figures on this tree (lengths as stored): at
/// least one tip, every branch length below the root finite and non-negative, every tip at a
/// positive root distance, and the distances' relative spread at most kTreePassSpread. O(n).
bool suitsTreePass(const PhyloTree& tree);

}  // namespace sylvara
