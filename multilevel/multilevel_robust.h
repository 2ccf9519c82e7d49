#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "meta/cluster_robust.h"
#include "meta/factored_covariance.h"
#include "multilevel/multilevel_covariance.h"

namespace sylvara {

/// A coefficient's cluster-robust test and interval.
struct RobustCoefficient {
  RobustType type = RobustType::kCR1;
  double se = 0.0;
  double t = 0.0;
  double df = 0.0;
  double p = 1.0;
  double lower = 0.0;  // estimate ∓ t⁻¹(0.975; df)·se
  double upper = 0.0;
};

/// Section D's cluster-robust inference as given.
struct MultilevelRobust {
  RobustType type = RobustType::kCR2;  // the form given (CR1 where CR2 is not defined)
  std::string clusterColumn;
  std::size_t clusters = 0;
  std::vector<double> covariance;  // of the coefficients, p × p row-major
  std::optional<RobustWald> qm;    // of the coefficients Q_M tests
  // The estimator in the fit's own columns (the design's column j times columnScale[j]), for
  // the robust figures of other contrasts; absent in a document read back.
  std::shared_ptr<const ClusterRobust> estimator;
  std::vector<double> columnScale;
};

/// The robust test and interval of the prediction x₀′β̂ = `estimate` for a row x₀ of the design.
RobustCoefficient robustPrediction(const MultilevelRobust& robust, const std::vector<double>& x0,
                                   double estimate);

/// A section D fit as its cluster-robust inference reads it, in the fit's own (scaled) columns.
struct RobustFit {
  const EffectStructure* structure = nullptr;    // as fitted: the study level cleared if not fitted
  std::vector<bool> fitted;                      // per level
  std::vector<double> sigma2;                    // every level's variance
  const FactoredCovariance* marginal = nullptr;  // M at σ̂², the model's marginal covariance
  std::vector<double> x;                         // k × p, column-major, as fitted
  std::vector<double> residuals;                 // y − Xβ̂
  std::vector<double> beta;                      // β̂ of the fitted columns
  std::vector<double> bread;                     // Cov(β̂) of the fitted columns, p × p
  std::vector<double> columnScale;   // the design's column j is the fitted one over columnScale[j]
  std::vector<double> contrast;      // Q_M's constraints on the fitted columns, q × p row-major
  std::size_t q = 0;                 // 0: no Q_M
  std::vector<double> estimates;     // each coefficient's estimate as reported
  std::vector<std::size_t> cluster;  // per effect, 0 ≤ cluster < clusterCount
  std::size_t clusterCount = 0;
  std::string clusterColumn;
};

/// What the robust inference gives: the figures, or a notice alone, or both.
struct RobustOutcome {
  std::optional<MultilevelRobust> robust;
  std::vector<RobustCoefficient> coefficients;  // per coefficient, when `robust` is set
  std::string notice;                           // empty, or the ERROR part of a notice
  std::string noticeAction;
};

/// Whether CR2 is defined for the fit clustered by `cluster`: every fitted random effect (the
/// species and study levels, the blocks of the sampling covariance) nests within the clusters
/// and the phylogeny level is not fitted, so that M is block-diagonal over the clusters. Returns
/// the level that crosses them ("phylogeny", "species", "study", "sampling covariance"), or
/// nullptr when none does.
const char* crossingLevel(const RobustFit& fit, const std::vector<std::size_t>& cluster);

/// Section D's cluster-robust inference clustered by fit.cluster, in the form `asked` (CR1 with
/// a notice where CR2 is not defined): each coefficient's robust figures, and Q_M's. A notice and
/// nothing else when there are no more clusters than coefficients.
RobustOutcome robustInference(const RobustFit& fit, RobustType asked);

}  // namespace sylvara
