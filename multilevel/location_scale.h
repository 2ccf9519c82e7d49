#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "meta/covariance_family.h"
#include "meta/likelihood.h"
#include "meta/variance_fit.h"

namespace sylvara {

/// One coefficient γⱼ of ln σ²ᵢ = zᵢ′γ, the observation level's log-linear variance.
struct ScaleCoefficient {
  std::string name;       // "intercept" (ln σ² where every scale column is 0), or a column's
  double estimate = 0.0;  // γ̂ⱼ
  double se = 0.0;        // from the observed information; NaN where it is singular
  double z = 0.0;
  double p = 1.0;
  double lower = 0.0;  // γ̂ⱼ ∓ Φ⁻¹(0.975)·se
  double upper = 0.0;
};

/// The location-scale part of section D's fit.
struct LocationScale {
  std::vector<ScaleCoefficient> coefficients;  // the intercept first, then the scale design's
  double logLikHomoscedastic = 0.0;            // ℓ̂ with one σ²_observation
  double lrt = 0.0;                            // 2(ℓ̂ − logLikHomoscedastic)
  int lrtDf = 0;                               // the scale columns beside the intercept
  double lrtP = 1.0;                           // of χ²(lrtDf)
  int steps = 0;                               // Newton steps in γ
  int fits = 0;                                // fits of the variances at a given γ
  std::vector<double> sigma2;                  // per effect, σ̂²ᵢ = exp(zᵢ′γ̂)
  bool diverged = false;  // some σ²ᵢ tends to 0 or γ̂ left the data's range
};

/// What the location-scale fit works on. σ²ᵢ = σ²_observation·wᵢ with wᵢ = exp(z̃ᵢ′γ₁), z̃
/// the scale columns about their means: at fixed γ₁ the model is the homoscedastic one with
/// weights on the observation level.
struct LocationScaleProblem {
  std::size_t k = 0;
  std::vector<double> z;           // k × q, column-major, without the intercept column
  std::vector<std::string> names;  // the q columns' names
  // The covariance with observation weights w (k entries); it must stay valid while used.
  std::function<std::unique_ptr<CovarianceFamily>(const std::vector<double>& w)> family;
  std::vector<double> variances;  // vᵢ, against which a σ²ᵢ that tends to 0 is told
  std::vector<double> yx;         // [y | X] of the fit
  std::size_t p = 0;              // X's columns
  Estimation method = Estimation::kReml;
  std::vector<bool> fitted;  // per level; the observation level must be fitted
  std::size_t observationLevel = 0;
  double scale = 1.0;  // the problem's variance scale, for maximiseLikelihood
  FitControl control;
  VarianceFit homoscedastic;  // the fit with every wᵢ = 1, converged
};

/// The outcome: the figures, and the fit of the variances at γ̂₁ with its weights.
struct LocationScaleFit {
  LocationScale figures;
  std::vector<double> weights;  // wᵢ at γ̂₁
  std::vector<double> sigma2;   // every level's σ̂² at γ̂₁ (the observation's at z̃ = 0)
};

/// Maximises ℓ over γ₁ by Newton steps on the profile ℓ(γ₁) = max over σ² (each a warm
/// maximiseLikelihood), whose gradient is ∂ℓ/∂γ₁ at the fitted σ² and whose Hessian is the
/// Schur complement of the full one; the SEs of γ from the inverse of −H, H the Hessian of ℓ in
/// (ln σ² of the positive levels, γ₁) by Richardson-extrapolated central differences, carried
/// back from the centred columns to the given ones. Throws NumericalError when a fit of the
/// variances does not converge; a γ that diverges ends with `diverged` set, never silently.
LocationScaleFit fitLocationScale(const LocationScaleProblem& problem);

}  // namespace sylvara
