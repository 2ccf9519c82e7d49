/*
 * Turns each fit's Q and log-likelihood into an AIC and a deviance, for fixed and random effects,
 * counting one parameter for the traditional model and two for the phylogenetic.
 */
#include "zudoz_arav/model_comparison.h"

#include <cmath>

#include "stats/constants.h"

namespace sylvara {

namespace {

ModelFit fitOf(const FitSummary& fit, bool oneParameter) {
  ModelFit row;
  row.aicFixed = modelAic(fit.qFixed, fit.studyCount, oneParameter);
  row.aicRandom = modelAic(fit.qRandom, fit.studyCount, oneParameter);
  row.devianceFixed = -2.0 * fit.logLikFixed;
  row.devianceRandom = -2.0 * fit.logLikRandom;
  return row;
}
}  // namespace

double modelAic(double q, std::int32_t n, bool oneParameter) {
  const double k = oneParameter ? 1.0 : 2.0;
  const double studies = static_cast<double>(n);
  const double t = (q / studies) * kTwoPi;
  // With q = n = 10 and one parameter: 10·(ln 2π + 1) + 2 ≈ 30.38.
  return studies * (std::log(t) + 1.0) + 2.0 * k;
}

ModelComparison compareModels(const FitSummary& traditional, const FitSummary& phylogenetic) {
  return {fitOf(traditional, true), fitOf(phylogenetic, false)};
}

}  // namespace sylvara
