#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "meta/covariance_family.h"
#include "meta/sampling_covariance.h"
#include "multilevel/multilevel_covariance.h"
#include "tree_class/phylo_tree.h"

namespace sylvara {

/// The same V(σ²) as MultilevelTreeCovariance, V = Z̃·G̃·Z̃′ + R, as a sparse system: the latent
/// values are the phylogeny's nodes (Brownian motion of rate 1 on the lengths as stored, the
/// root at 0, nodes joined by a zero-length branch as one), one effect per species and one per
/// study, each of variance 1 and loaded by σ_l (the phylogeny's by σ_p/√M(s, s)), and
/// R = diag(σ²_observation + vᵢ) with V's blocks. With C = G̃⁻¹ + Z̃′R⁻¹Z̃, sparse (the tree's
/// edges and each block's, species' and study's links between the latent values its rows load),
///   ln det V = ln det R + ln det G̃ + ln det C,   V⁻¹ = R⁻¹ − R⁻¹Z̃·C⁻¹·Z̃′R⁻¹,
/// from one sparse LDL′ of C in a fill-reducing order, its symbolic analysis done once for each
/// set of levels whose variance is 0 (those levels' latent values leave C, the exact limit).
/// Studies that span species are links like any other: no dense core, whatever their number.
class MultilevelSparseCovariance final : public CovarianceFamily {
 public:
  /// Throws InputError when a tip lies at root distance 0 or carries no effect.
  MultilevelSparseCovariance(const PhyloTree& phylogeny, const EffectStructure& effects);
  ~MultilevelSparseCovariance() override;

  std::size_t size() const override { return species_.size(); }
  std::size_t levelCount() const override { return kMultilevelLevels; }
  /// Throws NumericalError when a block of V (with σ²_observation) or C is not positive definite.
  std::unique_ptr<FactoredCovariance> factor(const std::vector<double>& sigma2) const override;

  /// The multiply-adds of one numeric factorisation of C with every level present,
  /// Σ_j (c_j + 1)² over the column counts c_j of its factor: the cost a route choice weighs.
  double factorOperations() const;
  /// The side of C with every level present.
  std::size_t systemSize() const;
  /// The nonzeros of C's factor with every level present.
  std::size_t factorNonzeros() const;

  /// The latent values of one set of present levels, their order and C's analysis.
  struct Pattern;

 private:
  class Factor;
  // A branch of positive length between two latent tree values; parent kRootValue is the root.
  struct Edge {
    std::size_t child;
    std::size_t parent;
    double length;
  };
  // One nonzero of C's lower triangle, in the form Eigen's assembly reads.
  struct Entry {
    int r;
    int c;
    double v;
    int row() const { return r; }
    int col() const { return c; }
    double value() const { return v; }
  };
  // One nonzero of a row of Z̃: the column of C it loads, and by how much.
  struct Loading {
    int column;  // −1: an empty slot
    double value;
  };
  // Bit l set: level l (phylogeny, species, study) is present, its σ² > 0.
  const Pattern& patternFor(unsigned present) const;
  // Z̃ under the scales σ_l of the present levels: three slots per effect.
  std::vector<Loading> loadings(const Pattern& pattern, const std::array<double, 3>& scale) const;
  // C's lower triangle: the prior G̃⁻¹ and Z̃_u′R_u⁻¹Z̃_u of every unit u, from each unit's R_u⁻¹
  // (row-major), or with every value 1 when `inverse` is null (the structure alone).
  std::vector<Entry> systemEntries(const Pattern& pattern, const std::vector<Loading>& loadings,
                                   const std::vector<std::vector<double>>* inverse) const;

  std::vector<std::size_t> node_;  // per effect, its species' latent tree value
  std::vector<double> load_;       // per effect, 1/√M(s, s)
  std::vector<std::size_t> species_;
  std::vector<std::size_t> study_;
  std::vector<Edge> edges_;
  std::size_t treeValues_ = 0;
  std::size_t speciesCount_ = 0;
  std::size_t studyCount_ = 0;
  double logLengths_ = 0.0;                      // ln det G̃ of the tree: Σ ln ℓ over its edges
  std::vector<std::vector<std::size_t>> units_;  // R's blocks: an effect alone, or V's block
  std::vector<std::vector<double>> unitCovariance_;  // per unit, its rows of V without σ²_obs
  mutable std::mutex patternsLock_;
  mutable std::array<std::unique_ptr<Pattern>, 8> patterns_;
};

/// The route choice's units: the multiply-adds of a dense Cholesky factor on one BLAS thread.
/// Measured per factor with the cross-products of [y | 1] (bench/multilevel --factors): the
/// tree pass about 2000 of them a node of the extended tree; the sparse system about 13000 an
/// effect (assembly, analysis, solves) and 20 for each multiply-add of its simplicial factor.
inline constexpr double kPassNodeCost = 2000.0;
inline constexpr double kSparseEffectCost = 13000.0;
inline constexpr double kSparseOperationCost = 20.0;

/// The tree route's counted cost of one factor: Q³/3 for its Q × Q core and the pass's nodes.
double treeFactorCost(const MultilevelTreeCovariance& tree);

/// Whether the sparse system's least cost, kSparseEffectCost an effect, is below `otherCost`
/// (below a quarter of it past 10⁵ effects, whose system takes hundreds of MB to build): whether
/// cheaperSparseSystem builds it to count the rest.
bool sparseSystemMayPay(const EffectStructure& effects, double otherCost);

/// The sparse system for these effects when its counted cost of one factor is below
/// `otherCost` (the cost of the route that would run otherwise, in the same units), else
/// nullptr, built only when sparseSystemMayPay.
std::unique_ptr<MultilevelSparseCovariance> cheaperSparseSystem(const PhyloTree& phylogeny,
                                                                const EffectStructure& effects,
                                                                double otherCost);

}  // namespace sylvara
