#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "meta/analysis_result.h"
#include "meta/factored_covariance.h"
#include "meta/group_design.h"

namespace sylvara {

/// A chi-square test of q on df degrees of freedom; p is empty when df <= 0.
ChiSquareTest chiSquareTest(double q, int df);

/// Where an analysis gets its covariances: V + τ²I of all studies (rows in study order) and of
/// each group (rows in member order; for section B the covariance of the group's pruned tree,
/// which is not a block of the whole one). The analysis asks for each (covariance, τ²) pair at
/// most once, τ² = 0 first; a reference it is given stays valid until the next request of the
/// same kind. A request throws SingularCovariance when the matrix is singular.
class CovarianceFactors {
 public:
  virtual ~CovarianceFactors() = default;
  virtual const FactoredCovariance& whole(double tau2) = 0;
  virtual const FactoredCovariance& group(std::size_t j, double tau2) = 0;
  /// Whether the groups of one study leave the between-groups fit: each one's free mean takes
  /// its row, so Q_W is that of the other rows alone under V restricted to them (severalStudies;
  /// 0 when no group has several studies), and no m × m product of every group is formed.
  /// False unless a source overrides it.
  virtual bool absorbsSingleStudyGroups() const { return false; }
  /// V + τ²I restricted to the studies of the groups of two or more (rows in study order), asked
  /// for only when absorbsSingleStudyGroups() and such studies exist. The default, for a source
  /// that never absorbs, throws std::logic_error.
  virtual const FactoredCovariance& severalStudies(double tau2);
};

/// The studies of one analysis and how its notices name them.
struct AnalysisInput {
  const std::vector<double>* effects = nullptr;    // y, in study order
  const std::vector<double>* variances = nullptr;  // v, the sampling variances: V's diagonal
  const GroupDesign* design = nullptr;
  const std::vector<std::string>* names = nullptr;  // words the notices; null or one per study
  std::string section;                              // "section A", "section B"
  std::vector<int> groupPolytomies;                 // P_j, one per group, or none
  std::optional<int> treePolytomies;                // P of the whole tree
};

/// One grouped fixed- and random-effects meta-analysis, every figure of a results section:
/// Q_T, Q_W (k − m df), Q_B (m − 1 df) and each group's Q (n_j − 1 df) under V; τ² by the method
/// of moments on the sampling variances (never on V); the same under V + τ²I; pooled rows for
/// all studies and per group; the fit summary. Each covariance is factored once (V + τ²I is not
/// asked for when τ² = 0). Group labels are the code texts. With treePolytomies (P) the
/// within-groups test is repeated on k − m − P df, and with groupPolytomies each group's test on
/// n_j − 1 − P_j df. Throws NumericalError naming the section, the matrix and the studies when a
/// covariance is singular or its sums leave the double range, RunTimeError from chiprob.
AnalysisResult runAnalysis(CovarianceFactors& factors, const AnalysisInput& input);

}  // namespace sylvara
