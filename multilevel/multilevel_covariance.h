#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "meta/covariance_family.h"
#include "meta/sampling_covariance.h"
#include "phylogeny/tree_gls.h"
#include "tree_class/phylo_tree.h"
#include "tree_class/tree_index.h"

namespace sylvara {

/// The levels of section D's model, in the order of their variances σ².
enum MultilevelLevel : std::size_t {
  kPhylogenyLevel = 0,
  kSpeciesLevel = 1,
  kStudyLevel = 2,
  kObservationLevel = 3,
  kMultilevelLevels = 4
};

/// An effect that belongs to no study.
inline constexpr std::size_t kNoStudy = std::numeric_limits<std::size_t>::max();

/// Who each of the k effects belongs to, and its sampling variance.
struct EffectStructure {
  std::vector<std::size_t> species;  // tip-order index of the effect's species in the phylogeny
  std::vector<std::size_t> study;    // its study, 0 ≤ study < studyCount, or kNoStudy
  std::vector<double> variances;     // vᵢ, positive and finite
  std::size_t studyCount = 0;
  SamplingCovariance sampling;  // V's blocks over effect indices; diag(vᵢ) elsewhere
  // wᵢ > 0 of a heteroscedastic observation level, σ²_observation·wᵢ on V's diagonal; empty
  // for wᵢ = 1.
  std::vector<double> observationWeight;
};

/// wᵢ of `effects`: its observationWeight, 1 where that is empty.
inline double observationWeightOf(const EffectStructure& effects, std::size_t i) {
  return effects.observationWeight.empty() ? 1.0 : effects.observationWeight[i];
}

/// The name of the first block of V whose effects lie on several species or in several
/// studies (which the tree pass takes through Woodbury's identity, not at a tip), or empty when
/// there is none.
std::string spanningBlock(const EffectStructure& effects);

/// The phylogenetic correlation A(s, s') = M(s, s')/√(M(s, s)·M(s', s')) of the tips, with M
/// the shared-path matrix of the branch lengths as stored (nothing rounded, the root's own
/// length never counting): n × n row-major in tip order, by the common ancestor of each pair,
/// O(n²·depth). Throws InputError naming the tips that lie at root distance 0.
std::vector<double> phylogeneticCorrelation(const PhyloTree& phylogeny);

/// V(σ²) = σ²_phylogeny·A[s, s] + σ²_species·[same species] + σ²_study·[same study]
///       + diag(σ²_observation·wᵢ + vᵢ)
/// through the tree, in O(k) per factor and O(k·c²) per c columns: V = D·C·D with
/// D = diag(1/√M(s(i), s(i))) and C the tree covariance of an extended tree (the phylogeny,
/// its lengths times σ²_phylogeny; below each species a branch of σ²_species·M(s, s); below
/// it one tip per effect, extended by (σ²_observation·wᵢ + vᵢ)·M(s, s); a study whose effects all
/// lie on one species as a node of σ²_study·M(s, s) between them; a block of V within one
/// species and one study as one tip). The q studies that span several species, and the blocks
/// of V that span species or studies, V_b = D_b + U_b·S_b·U_b′ with D_b in their tips'
/// extensions, enter through Woodbury's identity, V = D(C̃ + ŨSŨ′)D with
/// S = blockdiag(σ²_study·I_q, S_b): Q columns added to every pass, carried sparsely (a merge
/// pays for the columns below it), and a Q × Q factor. V⁻¹z is a solve on the tree, O(k·c),
/// after a pass for the Woodbury part.
/// Every tip of the phylogeny must carry an effect.
/// The phylogeny is copied. Factors share one extended tree: each sets its lengths again when
/// it is used after another.
class MultilevelTreeCovariance final : public CovarianceFamily {
 public:
  /// Throws InputError when a tip lies at root distance 0 or carries no effect, NumericalError
  /// when a spanning block of V is not positive definite.
  MultilevelTreeCovariance(const PhyloTree& phylogeny, const EffectStructure& effects);
  ~MultilevelTreeCovariance() override;

  std::size_t size() const override { return rowOfEffect_.size(); }
  std::size_t levelCount() const override { return kMultilevelLevels; }
  std::unique_ptr<FactoredCovariance> factor(const std::vector<double>& sigma2) const override;
  /// Without blocks of V within one species and one study: such a block's one tip has an
  /// extension that is not linear in σ²_observation.
  bool offersLevelDerivatives() const override { return sampling_.blocks.empty(); }

  /// q, the studies that span several species.
  std::size_t spanningStudies() const { return spanning_.size(); }
  /// The blocks of V whose effects lie on several species or in several studies.
  std::size_t spanningBlocks() const { return lowRank_.size(); }
  /// Q, the columns of Ũ: the q spanning studies' and those of the blocks of V that span.
  std::size_t groupColumns() const { return columns_; }
  /// Nodes of the extended tree.
  std::size_t nodeCount() const { return tree_.size(); }
  /// Edges on the longest path from the extended tree's root: the pass keeps one frame of c²
  /// values a level for c columns.
  std::size_t depth() const { return depth_; }

  /// The V of the effects with keep[i] (one flag per effect, one kept or more), on this family's
  /// tree: the other effects' tips stay in every pass with an extension so long that they take
  /// no part, and ln det V is the kept effects' own. The kept effects' V is this one's restricted
  /// to them, which is what the tree pruned of the others gives while their common ancestor is
  /// the root. Null with blocks of V, whose splits belong to the whole block. The result reads
  /// this family, which must outlive it and serve no other thread meanwhile.
  std::unique_ptr<CovarianceFamily> restricted(const std::vector<bool>& keep) const;

 private:
  class Factor;
  class Restricted;
  // What a node's branch is made of: ℓ = phylogenyLength·σ²_p + depth·σ²_level.
  struct NodeLength {
    double phylogenyLength;
    double depth;        // M(s, s) of the species below, for a species or study node
    std::uint8_t level;  // kSpeciesLevel, kStudyLevel, or kMultilevelLevels for none
  };
  // A block of V across species or studies, V_b = D_b + U_b·S_b·U_b′: Ũ's columns
  // first .. first + rank − 1 are D⁻¹U_b, and S_b is `core` (rank × rank, row-major).
  struct LowRankBlock {
    std::size_t first;
    std::size_t rank;
    std::vector<double> core;
  };
  void apply(const std::vector<double>& sigma2) const;
  // Per node of the extended tree in pre-order, ∂(its branch, a tip's extension included)/∂σ²_l
  // for each level: n × kMultilevelLevels, row-major. In multilevel_level_terms.cpp, as are
  // the two below.
  std::vector<double> edgeCoefficients() const;
  // The seam's level derivatives of the columns z at `sigma2`, whose tip extensions are
  // `extension`, without Woodbury columns; nullopt with them or with blocks of V as tips.
  std::optional<LevelDerivatives> levelDerivativesAt(const std::vector<double>& sigma2,
                                                     const std::vector<double>& extension,
                                                     const std::vector<double>& z,
                                                     std::size_t p) const;
  // With Woodbury columns: ∂ ln det V/∂σ²_l for every level at `sigma2` (tip extensions
  // `extension`), from a tangent pass of the group products and `inverse`, K⁻¹′ (Q × Q
  // row-major) of the factor at `sigma2`, whose memory it reuses.
  std::vector<double> woodburyLogDetDerivatives(const std::vector<double>& sigma2,
                                                const std::vector<double>& extension,
                                                std::vector<double> inverse) const;
  // Y′K_lY for every level (p × p at l·p²), Y = V⁻¹Z given (k × p, column-major).
  std::vector<double> sandwichesOf(const std::vector<double>& y, std::size_t p) const;
  // K_l·w for every level by sums up the extended tree and down again, and over the spanning
  // studies' effects for the study level; nullopt with blocks of V as tips.
  std::optional<std::vector<double>> levelProductsAt(const std::vector<double>& w) const;
  // tr(W′K_lW) for every level over the p columns of W in one pass up the extended tree;
  // nullopt with blocks of V as tips.
  std::optional<std::vector<double>> levelTracesAt(const std::vector<double>& w,
                                                   std::size_t p) const;

  mutable PhyloTree tree_;  // the extended tree; its lengths are those of `applied_`
  mutable std::vector<double> applied_;
  std::vector<TreeNode*> nodes_;          // tree_'s nodes in pre-order, whose lengths apply sets
  std::unique_ptr<TreeIndex> index_;      // of tree_, whose shape never changes once built
  std::vector<double> coefficients_;      // edgeCoefficients()
  std::vector<double> postCoefficients_;  // the same per node in post-order, as tangents
  std::vector<std::size_t> rowOfNode_;    // per node in pre-order, its tip row; kNoStudy inside
  std::vector<NodeLength> lengths_;       // per node in pre-order
  std::vector<std::size_t> rowOfEffect_;  // effect → tip-order row of the extended tree
  std::vector<std::size_t> unitOfRow_;    // row → its unit: an effect, or a block of V as one tip
  std::vector<std::vector<std::size_t>> unitEffects_;  // per unit, its effects
  std::vector<std::size_t> unitBlock_;                 // per unit, its block of V, or kNoStudy
  std::vector<std::size_t> rowBlock_;                  // per row, its block of V, or kNoStudy
  SamplingCovariance sampling_;                        // V's blocks over effect indices
  std::vector<double> rowDepth_;                       // per row, M(s, s) of its species
  std::vector<double> rowScale_;                       // per row, √M(s, s), D⁻¹'s entry
  std::vector<double> rowVariance_;                    // per row, vᵢ
  std::vector<double> rowWeight_;                      // per row, wᵢ of σ²_observation
  std::vector<double> effectWeight_;                   // per effect, wᵢ; empty for 1
  std::vector<bool> rowSingleStudy_;                // per row: the effect is its study's only one
  std::vector<std::vector<std::size_t>> spanning_;  // rows of each spanning study
  std::vector<LowRankBlock> lowRank_;               // the blocks of V that span, in Ũ
  TipGroupLists groups_;  // per row, its entries of Ũ: √M(s, s) for its study, √M(s, s)·U_b
  std::size_t columns_ = 0;  // Ũ's columns: q studies, then the blocks'
  double logDepths_ = 0.0;   // Σ ln M(s(i), s(i)) = −ln det D²
  std::size_t depth_ = 0;
};

/// The rows beyond which the dense route refuses V with a spanning block.
inline constexpr std::size_t kLargestDenseSampling = 20000;

/// The same V built as a k × k matrix and factored by LAPACK (DenseCovariance), O(k³) a factor:
/// the route that checks the tree, and the one for small problems.
class MultilevelDenseCovariance final : public CovarianceFamily {
 public:
  /// Throws InputError when a tip lies at root distance 0, or when V has a spanning block and
  /// the matrix would pass kLargestDenseSampling rows.
  MultilevelDenseCovariance(const PhyloTree& phylogeny, const EffectStructure& effects);

  std::size_t size() const override { return effects_.species.size(); }
  std::size_t levelCount() const override { return kMultilevelLevels; }
  std::unique_ptr<FactoredCovariance> factor(const std::vector<double>& sigma2) const override;
  bool offersLevelDerivatives() const override { return true; }

 private:
  EffectStructure effects_;
  std::vector<double> correlation_;  // A, n × n
  std::size_t tips_;
};

}  // namespace sylvara
