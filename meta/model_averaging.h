#pragma once

#include <vector>

namespace sylvara {

/// One coefficient as one candidate model estimates it.
struct CandidateEstimate {
  double weight = 0.0;  // the model's Akaike weight
  double estimate = 0.0;
  double se = 0.0;
};

/// A coefficient averaged over a set of candidate models.
struct AveragedEstimate {
  double weight = 0.0;        // Σ w_m over the models that hold the coefficient
  double estimate = 0.0;      // β̄ = Σ w_m β̂_m / Σ w_m over those models
  double se = 0.0;            // Σ (w_m/Σw) √(var_m + (β̂_m − β̄)²)
  double fullEstimate = 0.0;  // β̄ with β̂_m = 0 in every other model: Σ w_m β̂_m over all
  double fullSe = 0.0;        // the same sum over all models, var_m = β̂_m = 0 where absent
};

/// The Akaike weights exp(−Δ_m/2)/Σ exp(−Δ_j/2), Δ_m = c_m − min c, of the criteria `criteria`
/// in their order; a NaN criterion (a model that could not be fitted) gets weight 0. Empty
/// when no criterion is finite.
std::vector<double> akaikeWeights(const std::vector<double>& criteria);

/// The model average of one coefficient from the models that hold it, with the unconditional
/// standard error of Burnham and Anderson (2002, eq. 4.9) both over those models (weights
/// renormalised) and over every model (absent ones contributing β̂ = var = 0). All zeros when
/// the models holding it have no weight.
AveragedEstimate averageEstimate(const std::vector<CandidateEstimate>& models);

}  // namespace sylvara
