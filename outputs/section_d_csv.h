#pragma once

#include <ostream>

#include "multilevel/all_subsets.h"
#include "multilevel/leave_one_out.h"
#include "multilevel/multilevel_analysis.h"
#include "multilevel/multilevel_bias.h"

namespace sylvara {

struct CsvContext;

/// Section D's rows of the CSV report in `context`'s table: section "D", model "REML" or "ML",
/// and the blocks "variance" (one row a level and one for the total: σ² in tau2, its profile
/// interval in lower and upper, I²), "phylogeny" (the likelihood-ratio test of
/// σ²_phylogeny = 0 in Q, df and p), "pooled" (each coefficient: mean, variance = SE², lower,
/// upper, z2, df, p), "prediction" (the overall mean's prediction interval), "residual" (Q_E),
/// "between" (Q_M, with groups) and "fit" (aic, deviance = −2ℓ). Write failures are left in
/// the stream's state.
void writeSectionDCsv(std::ostream& out, const CsvContext& context, const MultilevelResult& r);

/// Section D's rows of the bias tests and refits in `context`'s table: blocks "moderator" (Q_M
/// of one categorical moderator), "R2marginal" (in I2), "egger", "timelag" (mean = slope,
/// variance = SE², p), "petpeese" (group = PET or PEESE), "leave-species-out",
/// "leave-study-out", "leave-clade-out" (group = what was left out, k = effects left out,
/// mean, tau2 = σ²_phylogeny), "cooks" (k = the effect's place in file order, Q = D), "scale"
/// (each γ of the location-scale model as a coefficient) and "scale_lrt" (its LRT in Q).
/// `bias` and `refits` may be null.
void writeSectionDExtrasCsv(std::ostream& out, const CsvContext& context,
                            const MultilevelResult& fit, const MultilevelBias* bias,
                            const LeaveOneOut* refits);

/// Section D's rows of --all-subsets in `context`'s table, after the extras: block "subset"
/// per model, best first (group = its terms joined by " + ", empty for the intercept alone;
/// k = effects, df = AICc's number of parameters, deviance = −2ℓ, aic = AICc, Q = ΔAICc,
/// p = Akaike weight; null figures for a model that did not converge), then "averaged" per
/// coefficient over the models holding its term (group = the coefficient; k = those models,
/// p = their summed weight, mean, variance = unconditional SE²) and "averaged-full" over every
/// model (mean and variance the same way, the coefficient 0 where a model lacks its term).
void writeSectionDSubsetsCsv(std::ostream& out, const CsvContext& context,
                             const AllSubsets& subsets);

}  // namespace sylvara
