#pragma once

#include <optional>
#include <vector>

#include "meta/analysis_result.h"
#include "meta/covariance_source.h"
#include "meta/group_design.h"

namespace sylvara {

/// A chi-square test of q on df degrees of freedom; p is empty when df <= 0.
ChiSquareTest chiSquareTest(double q, int df);

/// One grouped fixed- and random-effects meta-analysis, every figure of a results section:
/// Q_T, Q_W (k − m df), Q_B (m − 1 df) and each group's Q (n_j − 1 df) under V from `source`;
/// τ² by the method of moments on the sampling variances `v` (never on V); the same under
/// V + τ²I; pooled rows for all studies and per group; the fit summary. Each covariance is
/// factored once (V + τ²I is not asked for when τ² = 0). Group labels are the code texts.
/// With `treePolytomies` (P) the within-groups test is repeated on k − m − P df, and with
/// `groupPolytomies` (P_j, one per group) each group's test on n_j − 1 − P_j df.
/// Throws NumericalError from the source on a singular covariance, RunTimeError from chiprob.
AnalysisResult runAnalysis(CovarianceSource& source, const std::vector<double>& y,
                           const std::vector<double>& v, const GroupDesign& design,
                           const std::vector<int>& groupPolytomies = {},
                           std::optional<int> treePolytomies = std::nullopt);

}  // namespace sylvara
