#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "meta/factored_covariance.h"
#include "tree_class/phylo_tree.h"

namespace sylvara {

/// V = W^(−½)·(C + diag(e))·W^(−½) through the tree pass, never as a matrix: C the tree
/// covariance of `tree` (branch lengths as stored), e per-tip extensions and W = diag(w)
/// per-tip weights, all in tip order. Each product is one pass, O(k·p²); ln det V comes with the
/// first one (or a pass of its own) as ln det(C + diag(e)) − Σ ln wᵢ. The tree is referenced: it
/// must outlive the covariance.
class TreeCovariance final : public FactoredCovariance {
 public:
  /// `weights` must be positive and finite, `extensions` non-negative (one of each per tip).
  TreeCovariance(const PhyloTree& tree, std::vector<double> weights,
                 std::vector<double> extensions);

  std::size_t size() const override { return extensions_.size(); }
  /// Throws SingularCovariance as crossProducts does.
  double logDeterminant() const override;
  /// Throws SingularCovariance (tips as rows, the earlier of a pair of equal rows as otherRow)
  /// when C + diag(e) is singular, NumericalError when a length or extension is unusable.
  std::vector<double> crossProducts(const std::vector<double>& z, std::size_t p) const override;
  /// V⁻¹z = W^(½)(C + diag(e))⁻¹W^(½)z by treeSolve, O(k·p); throws as crossProducts does.
  std::vector<double> solve(const std::vector<double>& z, std::size_t p) const override;
  DesignProducts designProducts(const std::vector<double>& z, std::size_t p,
                                const std::vector<std::size_t>& groupOf,
                                std::size_t m) const override;

 private:
  const PhyloTree* tree_;
  std::vector<double> root_;  // √wᵢ, by which every column is multiplied
  std::vector<double> extensions_;
  double logWeights_ = 0.0;  // Σ ln wᵢ
  mutable std::optional<double> passLogDeterminant_;
};

/// Section B's covariance from the tree pass, V* = τ²I + S·R·S with S = diag(√variances) and R
/// in its geometric form R(i, j) = M(i, j)/√(M(i, i)·M(j, j)), M the tree covariance of `tree`:
/// with sᵢ = M(i, i) and weights w = s/v, V* = W^(−½)(M + diag(τ²·w))W^(−½). On a tree that
/// suitsTreePass this differs from the dense route's arithmetic-mean R by less than 1e-10
/// relative. Preconditions: variances positive and finite, root distances positive; throws
/// NumericalError naming the tip when sᵢ/vᵢ leaves the double range.
TreeCovariance phylogeneticCovariance(const PhyloTree& tree, const std::vector<double>& variances,
                                      double tau2);

}  // namespace sylvara
