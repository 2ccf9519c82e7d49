#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sylvara {

/// Mean, variance and squared z of a generalised least-squares common mean.
struct PooledEstimate {
  double mean = 0.0;      // μ̂ = (1′W1)⁻¹ 1′Wy
  double variance = 0.0;  // σ² = (1′W1)⁻¹
  double zSquared = 0.0;  // z² = μ̂²/σ²
};

/// What each analysis hands to the model comparison.
struct FitSummary {
  double qFixed = 0.0;   // Q_W of the grouped fixed-effects model
  double qRandom = 0.0;  // Q_W* of the grouped random-effects model
  std::int32_t studyCount = 0;
  double logLikFixed = 0.0;
  double logLikRandom = 0.0;
};

/// A chi-square test of a heterogeneity statistic. `p` is empty when df <= 0.
struct ChiSquareTest {
  double q = 0.0;
  int df = 0;
  std::optional<double> p;  // upper-tail chi-square probability, full double precision
};

/// One group's heterogeneity row. `adjusted` (section B only) uses df reduced by the
/// polytomies of the group's pruned tree.
struct GroupHeterogeneity {
  std::string label;  // the group code as decimal text
  int count = 0;      // studies in the group
  ChiSquareTest test;
  std::optional<ChiSquareTest> adjusted;
  int polytomies = 0;
};

/// One row of the pooled-effects table: all studies, or one group.
struct PooledRow {
  std::string label;  // empty for "All studies"
  int count = 0;
  PooledEstimate estimate;
  ChiSquareTest zTest;   // z² on 1 df
  double lower() const;  // μ̂ − 1.96·√σ²
  double upper() const;  // μ̂ + 1.96·√σ²
};

/// Every figure of one results section (A: traditional, B: phylogenetic), computed
/// before anything is printed.
struct AnalysisResult {
  ChiSquareTest between;                        // Q_B = Q_T − Q_W on m − 1 df
  ChiSquareTest within;                         // Q_W on k − m df
  std::optional<ChiSquareTest> withinAdjusted;  // section B: k − m − P df
  int polytomies = 0;                           // section B: P of the whole tree
  std::vector<GroupHeterogeneity> groups;
  double total = 0.0;           // Q_T
  ChiSquareTest betweenRandom;  // Q_B* = Q_T* − Q_W* on m − 1 df
  double tau2 = 0.0;            // τ², method of moments on the sampling variances
  PooledRow fixedAll;
  std::vector<PooledRow> fixedGroups;
  PooledRow randomAll;
  std::vector<PooledRow> randomGroups;
  FitSummary summary;
  int polyLines = 0;  // section B: pruned trees whose new root kept more than two children
};

}  // namespace sylvara
