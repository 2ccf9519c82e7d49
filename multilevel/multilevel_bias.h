#pragma once

#include <optional>
#include <string>
#include <vector>

#include "multilevel/multilevel_analysis.h"
#include "tree_class/phylo_tree.h"

namespace sylvara {

/// The slope of one added moderator in a refit of section D's model.
struct SlopeTest {
  double slope = 0.0;
  double se = 0.0;
  double p = 1.0;  // two-sided Wald (normal) p
};

/// The mean corrected for small-study effects (Stanley & Doucouliagos 2014).
struct PetPeese {
  double estimate = 0.0;  // the intercept of the model chosen
  double se = 0.0;
  std::string method;  // "PET" or "PEESE"
  double petP = 1.0;   // two-sided p of PET's intercept, which chooses between them
};

/// A bias test left out: why, and what the run does instead.
struct BiasNotice {
  std::string message;
  std::string action;
};

/// Section D's tests of publication bias (Nakagawa et al. 2022, Methods Ecol. Evol. 13: 4-21);
/// a test that cannot be made is empty, with a notice.
struct MultilevelBias {
  std::optional<SlopeTest> egger;    // slope of √vᵢ beside the model's own fixed effects
  std::optional<PetPeese> petPeese;  // intercept beside √vᵢ (PET) or vᵢ (PEESE) alone
  std::optional<SlopeTest> timeLag;  // slope of the year beside the model's own fixed effects
  std::vector<BiasNotice> notices;   // a test that could not be made, and why
};

/// Refits section D's model (same levels, REML or ML, starting from `fit`'s variances, without
/// intervals or the phylogeny test): the multilevel Egger test adds √vᵢ to the fixed effects
/// of `data` (its moderators, or its group means); PET adds √vᵢ to the intercept alone, and
/// when its intercept differs from 0 at p < 0.05 PEESE's intercept beside vᵢ is reported
/// instead; with `year` (one per effect) the time-lag test is the year's slope beside the
/// fit's own fixed effects. Equal standard errors leave out Egger's test and PET-PEESE, equal
/// years the time-lag test, each with a notice. Throws as multilevelMetaAnalysis does.
MultilevelBias multilevelBias(const PhyloTree& phylogeny, const MultilevelData& data,
                              const MultilevelResult& fit, const std::vector<double>* year,
                              const MultilevelOptions& options);

}  // namespace sylvara
