/*
 * Computes I² and H² from Q and its degrees of freedom; heterogeneityShares turns away df <= 0
 * before calling the two formulas, which do not check it.
 */
#include "outputs/heterogeneity_shares.h"

#include <cmath>

namespace sylvara {

double iSquared(double q, int df) {
  // NaN > df is false, so an undefined Q would otherwise come out as 0.
  if (std::isnan(q)) {
    return q;
  }
  return q > df ? (q - df) / q : 0.0;
}

double hSquared(double q, int df) { return q / df; }

std::optional<HeterogeneityShares> heterogeneityShares(const ChiSquareTest& t) {
  if (t.df <= 0) {
    return std::nullopt;
  }
  return HeterogeneityShares{iSquared(t.q, t.df), hSquared(t.q, t.df)};
}

ChiSquareTest totalHeterogeneity(const AnalysisResult& a) {
  ChiSquareTest total;
  total.q = a.total;
  total.df = a.fixedAll.count - 1;
  return total;
}

}  // namespace sylvara
