#pragma once

#include <string>
#include <vector>

#include "base/errors.h"
#include "tree_class/phylo_tree.h"

namespace sylvara {

/// Generalised least squares on a tree covariance without forming the matrix.
///
/// The tree covariance of a tree with per-tip extensions e is
///   C(i, j) = length of the root path that tips i and j share, plus e(i) when i = j,
/// every branch length entering as its 6-significant-digit text reads back and the root's own
/// length never counting. The pass is a post-order walk (Felsenstein's pruning in the form of
/// Ho & Ané 2014, here in its independent-contrasts form): each subtree hands its parent the
/// generalised least-squares estimate x of its top node's value, with its variance V, and the
/// cross-products R of its contrasts; a branch of length t above adds t to V, and two subtrees
/// merge through the contrast of their estimates, whose variance is the sum of theirs. At the
/// root, Z′C⁻¹Z = R + x·xᵀ/V and ln det C is the sum of the logarithms of every contrast
/// variance and of V. A tip at zero distance from its parent node (zero branch, no extension)
/// has variance 0 and fixes that node's value exactly, which is no obstacle unless C really is
/// singular.

/// Z′C⁻¹Z and ln det C for a set of tip columns Z.
struct TreeCrossProducts {
  int columns = 0;
  std::vector<double> product;  // Z′C⁻¹Z, columns × columns, row-major, symmetric
  double logDeterminant = 0.0;  // ln det C
};

/// A tree covariance that is exactly singular. Either a tip lies at zero distance from an
/// earlier tip (every branch between them has length zero and neither has an extension), so
/// their rows of C are equal, or a tip lies at zero distance from the root, so its row is zero.
/// The tip reported is the first in tip order at which a Cholesky factorization of C would
/// break down.
class SingularTreeCovariance : public NumericalError {
 public:
  SingularTreeCovariance(const std::string& what, int tip, int otherTip, std::string tipName,
                         std::string otherTipName)
      : NumericalError(what),
        tip_(tip),
        otherTip_(otherTip),
        tipName_(std::move(tipName)),
        otherTipName_(std::move(otherTipName)) {}
  /// Tip-order index of the offending tip.
  int tip() const { return tip_; }
  /// Tip-order index of the earliest tip it coincides with; -1 when it sits on the root.
  int otherTip() const { return otherTip_; }
  const std::string& tipName() const { return tipName_; }
  const std::string& otherTipName() const { return otherTipName_; }

 private:
  int tip_;
  int otherTip_;
  std::string tipName_;
  std::string otherTipName_;
};

/// Z′C⁻¹Z and ln det C of the tree covariance C plus diag(tipExtension), in one post-order pass,
/// O(k·columns²) time and O(depth·columns²) working memory, iterative. z is k × columns,
/// row-major, rows in tip order; tipExtension has k entries. Polytomies, single-child nodes and
/// childless internal nodes (which hold no tip) are taken as they stand. Throws
/// SingularTreeCovariance when C is singular, and NumericalError when a branch length or an
/// extension is negative or not finite (the pass needs C to be a sum of non-negative terms).
TreeCrossProducts treeCrossProducts(const PhyloTree& tree, const std::vector<double>& tipExtension,
                                    const std::vector<double>& z, int columns);

/// Largest relative spread (max − min)/(max + min) of the tips' root distances under which
/// section B's covariance may take the tree pass.
constexpr double kTreePassSpread = 1e-5;

/// Every tip's root distance in tip order, branch lengths rounded as in M, in one O(n) pass.
std::vector<double> tipRootDistancesLinear(const PhyloTree& tree);

/// True when the tree pass gives section B's figures: at least one tip, every branch length
/// below the root finite and non-negative after rounding, every tip at a positive root
/// distance, and the distances' relative spread at most kTreePassSpread. O(n).
bool suitsTreePass(const PhyloTree& tree);

/// Z′V*⁻¹Z and ln det V* for V* = τ²I + S·R·S, S = diag(√variances), with the correlation in
/// its geometric form R(i, j) = M(i, j)/√(M(i, i)·M(j, j)). With A = diag(√(vᵢ/sᵢ)), sᵢ = M(i, i),
/// V* = A·(M + diag(τ²·sᵢ/vᵢ))·A, so the pass runs on the columns A⁻¹Z and
/// ln det V* = Σ ln(vᵢ/sᵢ) + ln det(M + diag(τ²·sᵢ/vᵢ)). On a tree that suitsTreePass this
/// differs from the arithmetic-mean R of the dense route by less than 1e-10 relative.
/// variances has one positive entry per tip in tip order; z is k × columns, row-major. Throws
/// SingularTreeCovariance (tips in tip order) when V* is singular, NumericalError when a
/// variance is not positive and finite or a tip lies at root distance zero.
TreeCrossProducts phylogeneticCrossProducts(const PhyloTree& tree,
                                            const std::vector<double>& variances, double tau2,
                                            const std::vector<double>& z, int columns);

}  // namespace sylvara
