#pragma once

#include <optional>

#include "meta/analysis_result.h"

namespace sylvara {

/// I² = max(0, (Q − df)/Q), the share of Q beyond its expectation (Higgins and Thompson 2002).
/// NaN for a NaN Q. Meaningful only for df > 0.
double iSquared(double q, int df);

/// H² = Q/df. Meaningful only for df > 0.
double hSquared(double q, int df);

/// I² and H² of one heterogeneity test.
struct HeterogeneityShares {
  double i2 = 0.0;
  double h2 = 0.0;
};

/// The shares of `t`; empty when df <= 0, where Q has no expectation to be compared with.
std::optional<HeterogeneityShares> heterogeneityShares(const ChiSquareTest& t);

/// Q_T, the heterogeneity of all k studies around one common mean, as a test on k − 1 df with
/// no p: the tables print Q_T alone, but the overall I² and H² rest on its k − 1 df.
ChiSquareTest totalHeterogeneity(const AnalysisResult& a);

}  // namespace sylvara
