#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "meta/covariance_family.h"
#include "meta/factored_covariance.h"
#include "meta/sampling_covariance.h"
#include "meta/sparse_design.h"

namespace sylvara {

/// How variances are estimated: restricted (residual) or full maximum likelihood.
enum class Estimation { kReml, kMl };

/// The log-likelihood at one covariance V with the generalised least-squares fit behind it.
struct LikelihoodValue {
  double logLik = 0.0;                 // ℓ_REML or ℓ_ML
  std::vector<double> beta;            // β̂ = (X′V⁻¹X)⁻¹X′V⁻¹y
  std::vector<double> betaCovariance;  // (X′V⁻¹X)⁻¹, p × p row-major
  double quadratic = 0.0;              // r′V⁻¹r, r = y − Xβ̂
  double logDetV = 0.0;                // ln det V
};

/// ℓ at one point with its first derivatives in the variances and their average information.
struct LikelihoodDerivatives {
  LikelihoodValue value;
  std::vector<double> gradient;     // ∂ℓ/∂σ²_l, one per level
  std::vector<double> information;  // the average information, levels × levels row-major
};

/// ℓ at a factored V for the columns `yx` = [y | X] (k × (1 + p), column-major as the seam
/// takes them), from one cross-product of all 1 + p columns:
///   ℓ_REML = −½[(k − p)·ln 2π − ln det X′X + ln det V + ln det X′V⁻¹X + r′V⁻¹r],
///   ℓ_ML   = −½[k·ln 2π + ln det V + r′V⁻¹r].
/// `logDetXtX` is ln det X′X (read for REML only). Throws NumericalError when X′V⁻¹X is
/// singular, and whatever the factored covariance throws.
LikelihoodValue likelihoodFrom(const FactoredCovariance& v, const std::vector<double>& yx,
                               std::size_t p, Estimation method, double logDetXtX);

/// ln det X′X of the p columns of X stored after y in `yx`. Throws NumericalError when X does
/// not have full column rank.
double logDetCrossProduct(const std::vector<double>& yx, std::size_t k, std::size_t p);

/// Q_E = r′V⁻¹r: the residual Q of the fixed-effects model weighted by V⁻¹, V the sampling
/// covariance: diag(v) (`variances`, k positive entries) but for the blocks of `sampling`.
/// Throws NumericalError when a block is not positive definite.
double fixedEffectsResidualQ(const std::vector<double>& yx, std::size_t p,
                             const std::vector<double>& variances,
                             const SamplingCovariance& sampling = {});

/// The likelihood of one model as a function of its variances: a covariance family and the
/// columns [y | X]. Every evaluation factors V once and asks the seam for its figures.
class LikelihoodSurface {
 public:
  /// `family` must outlive the surface. `yx` is [y | X], family.size() × (1 + p),
  /// column-major; X must have full column rank (else NumericalError). A design of many columns
  /// that are mostly zeros (sparseDesignOf) is taken through V⁻¹[y | X], which the family's
  /// route solves directly, instead of a pass over every pair of columns.
  LikelihoodSurface(const CovarianceFamily& family, std::vector<double> yx, std::size_t p,
                    Estimation method);

  /// ℓ and the fit at `sigma2` (one value ≥ 0 per level). Counts one evaluation.
  LikelihoodValue at(const std::vector<double>& sigma2) const;

  /// ℓ at `sigma2` with its gradient and average information (Gilmour, Thompson & Cullis 1995)
  ///   ∂ℓ_ML/∂σ²_l   = −½[tr(V⁻¹K_l) − u′S_l u],
  ///   ∂ℓ_REML/∂σ²_l = −½[tr(V⁻¹K_l) − tr((X′V⁻¹X)⁻¹S_l^XX) − u′S_l u],
  ///   AI_lm = ½(K_l Py)′P(K_m Py),
  /// S_l = Z′V⁻¹K_lV⁻¹Z of Z = [y | X], u = (1, −β̂), P = V⁻¹ − V⁻¹X(X′V⁻¹X)⁻¹X′V⁻¹ for REML and
  /// V⁻¹ for ML. Nullopt when the family's covariance offers no level derivatives. Counts one
  /// evaluation; throws as `at`.
  std::optional<LikelihoodDerivatives> derivativesAt(const std::vector<double>& sigma2) const;

  std::size_t levelCount() const { return family_->levelCount(); }
  /// Whether derivativesAt answers.
  bool offersDerivatives() const { return family_->offersLevelDerivatives(); }
  Estimation method() const { return method_; }
  /// Evaluations so far.
  long evaluations() const { return evaluations_; }

 private:
  const CovarianceFamily* family_;
  std::vector<double> yx_;
  std::size_t p_;
  Estimation method_;
  std::optional<SparseDesign> sparse_;
  double logDetXtX_;
  mutable long evaluations_ = 0;

  // ℓ and the fit at a factored V through V⁻¹[y | X] (into `solved`) for a sparse design, with
  // R⁻¹ of X′V⁻¹X = RR′ into `rootInverse`.
  LikelihoodValue sparseValue(const FactoredCovariance& v, std::vector<double>* solved,
                              std::vector<double>* rootInverse) const;
  // derivativesAt for a sparse design: the REML trace tr((X′V⁻¹X)⁻¹S_l^XX) as Σ_j of the
  // sandwiches' diagonal in the columns XR⁻ᵀ, one solve and one level product a column.
  std::optional<LikelihoodDerivatives> sparseDerivatives(const FactoredCovariance& v) const;
};

}  // namespace sylvara
