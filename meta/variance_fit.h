#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "meta/likelihood.h"

namespace sylvara {

/// How closely a maximisation over the log variances is carried out.
struct FitControl {
  double tolerance = 1e-8;   // on each ln σ², so relative on σ²
  double initialStep = 1.0;  // first trust-region radius, on ln σ²
  int maxEvaluations = 4000;
  // Newton-type steps first where the covariance offers derivatives (averageInformationFit),
  // the search from their best point when they fail.
  bool averageInformation = true;
  // Where positive, and the steps run, a search to this tolerance first and the steps from its
  // best point: a likelihood with several maxima then gives the one the search finds from the
  // start, not the one nearest to it (the steps go there, however low it is). For a fit from
  // the data; a warm start is near its maximum already.
  double explore = 0.0;
};

/// How a fit reached its maximum.
enum class FitMethod { kSearch, kAverageInformation };

/// The maximum of ℓ over the free variances, the others held.
struct VarianceFit {
  std::vector<double> sigma2;             // every level; a variance at its boundary is exactly 0
  LikelihoodValue value;                  // ℓ and the fit at sigma2
  int evaluations = 0;                    // likelihood evaluations the maximisation took
  FitMethod method = FitMethod::kSearch;  // what found the maximum returned
  int steps = 0;                          // average-information steps taken, fallen back or not
  bool converged = false;
  std::string failure;               // why it did not converge; empty when it did
  std::size_t unbounded = kNoLevel;  // the level whose variance grew without bound, if one did
  bool stalled = false;  // stopped by the evaluation limit or by rounding errors, not diverging
  // ∂ℓ/∂σ²_l of every level and the average information (levels × levels) at sigma2, where
  // average-information steps ended there; empty otherwise.
  std::vector<double> gradient;
  std::vector<double> information;
  static constexpr std::size_t kNoLevel = static_cast<std::size_t>(-1);
};

/// Smallest and largest variance the search visits, as multiples of the problem's variance
/// scale; a variance that ends at the smallest is tried at exactly 0.
inline constexpr double kVarianceFloor = 1e-10;
inline constexpr double kVarianceCeiling = 1e8;

/// Maximises ℓ over σ²ₗ ≥ 0 for the levels with free[ℓ] true by average-information steps
/// (Gilmour, Thompson & Cullis 1995; for ML the same with V⁻¹ for P) from `start`: a Newton step
/// δ = AI⁻¹∇ℓ on the free variances that are positive or whose gradient at 0 is positive, the
/// others kept at 0; variances that the step takes below 0 end at 0; the step is halved until ℓ
/// rises. With ε = max(1e-10, 1e-12·|ℓ|), what ℓ's rounding hides: converged when the next full
/// step would raise ℓ by less than ε (½∇ℓ′δ) and either each free σ²·∂ℓ/∂σ² (0 at a boundary
/// whose gradient is ≤ 0) is below control.tolerance or the step would move each σ² by less
/// than control.tolerance of itself; or when the last step raised ℓ by less than ε and the
/// gradient is that flat or that step was that small.
/// `converged` false, with the best point visited, when the covariance offers no derivatives
/// (then `steps` is 0), the information is singular, no halving raises ℓ, a variance passes
/// kVarianceCeiling·scale, or 50 steps do not converge. Passes on the surface's errors but for
/// a point a halving can step back from.
VarianceFit averageInformationFit(const LikelihoodSurface& surface,
                                  const std::vector<double>& start, const std::vector<bool>& free,
                                  double scale, const FitControl& control = FitControl());

/// Maximises ℓ over ln σ²ₗ for the levels with free[ℓ] true, by bound-constrained quadratic
/// models of the surface (Powell's BOBYQA, NLopt), from `start` (every level; held levels keep
/// their values, 0 included). `scale` (> 0) is the problem's variance scale: the search runs
/// between kVarianceFloor·scale and kVarianceCeiling·scale. A free variance that ends small
/// is then held at exactly 0 and the others re-maximised: when ℓ does not drop, 0 is the
/// maximum on the boundary and is reported as 0. A free variance that starts at exactly 0 is
/// first held there, and released only when a step off the boundary raises ℓ. Never throws for
/// non-convergence (see `converged`); passes on the errors of the surface. With
/// control.averageInformation, each maximisation is first averageInformationFit's, and the
/// search runs only from its best point when it fails.
VarianceFit maximiseLikelihood(const LikelihoodSurface& surface, const std::vector<double>& start,
                               const std::vector<bool>& free, double scale,
                               const FitControl& control = FitControl());

}  // namespace sylvara
