#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "multilevel/multilevel_analysis.h"
#include "tree_class/phylo_tree.h"

namespace sylvara {

/// Section D refitted without one species, study or clade.
struct LeftOut {
  std::string name;         // the species, the study, or the clade as "tipA..tipB"
  std::size_t effects = 0;  // effects left out
  bool estimable = false;   // whether the refit could be made (false: the figures are NaN)
  double estimate = 0.0;    // the first coefficient (the overall mean, or the intercept)
  double sigma2Phylogeny = 0.0;
  double deltaEstimate = 0.0;  // estimate − the full fit's
  double deltaSigma2 = 0.0;    // σ²_phylogeny − the full fit's
  int evaluations = 0;         // likelihood evaluations of the refit
};

/// Every leave-one-out refit, each list in the data's order (species in tip order, studies in
/// order of first appearance, clades in pre-order).
struct LeaveOneOut {
  std::vector<LeftOut> species;
  std::vector<LeftOut> study;
  std::vector<LeftOut> clade;
  std::size_t cladeSize = 0;          // the smallest clade left out (0: none asked for)
  std::vector<double> cooksDistance;  // per effect; empty unless asked for
  std::vector<std::string> notices;   // refits asked for that there was nothing to make
};

/// What to leave out.
struct LeaveOneOutRequest {
  bool species = true;
  bool studies = true;
  std::size_t cladeSize = 0;  // leave out every clade of at least this many species (0: none)
  bool cooks = false;         // refit without each effect for Cook's distance
  unsigned threads = 1;       // refits run side by side
};

/// Refits section D's model (same levels and method, no intervals or phylogeny test, started
/// from `full`'s variances with a first step of 0.01 on ln σ², to `options`' tolerance) without
/// each species (the tree pruned of it), each study (the tree pruned of species left without
/// effects), each clade of at least cladeSize species short of the whole tree (a notice when
/// there is none), and, when asked, each effect: Cook's distance
/// Dᵢ = (β̂ − β̂₍₋ᵢ₎)′ Cov(β̂)⁻¹ (β̂ − β̂₍₋ᵢ₎) with the full fit's Cov(β̂), the tree kept whole.
/// `studyNames` names the data's studies by code. A refit that cannot be made (a moderator level, a
/// group or all but one effect gone, or no convergence) is marked not estimable rather than ending
/// the run.
LeaveOneOut leaveOneOut(const PhyloTree& phylogeny, const MultilevelData& data,
                        const MultilevelResult& full, const MultilevelOptions& options,
                        const std::vector<std::string>& studyNames,
                        const LeaveOneOutRequest& request);

/// The indices of the `count` entries of `rows` that move the estimate most (by |Δ estimate|,
/// then |Δ σ²_phylogeny|), most influential first; not estimable rows last.
std::vector<std::size_t> mostInfluential(const std::vector<LeftOut>& rows, std::size_t count);

}  // namespace sylvara
