#pragma once

#include <cstdint>

#include "meta/analysis_result.h"

namespace sylvara {

/// Information criterion and −2 log-likelihood of one model row, fixed and random effects.
struct ModelFit {
  double aicFixed = 0.0;
  double aicRandom = 0.0;
  double devianceFixed = 0.0;   // −2 · logLikFixed
  double devianceRandom = 0.0;  // −2 · logLikRandom
};

/// The four fitted models side by side.
struct ModelComparison {
  ModelFit traditional;
  ModelFit phylogenetic;
};

/// Akaike information criterion from a within-groups Q treated as a residual sum of squares:
/// n·(ln(6.2831853·Q/n) + 1) + 2K, with K = 1 when `oneParameter`, else 2. Never fails:
/// a non-positive Q or zero n gives an infinity or NaN.
double modelAic(double q, std::int32_t n, bool oneParameter);

/// Section C's figures: the traditional row with K = 1, the phylogenetic row with K = 2.
ModelComparison compareModels(const FitSummary& traditional, const FitSummary& phylogenetic);

}  // namespace sylvara
