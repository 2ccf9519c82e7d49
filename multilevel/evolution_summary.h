#pragma once

#include <optional>

namespace sylvara {

/// The model of evolution behind section D's phylogeny level.
enum class EvolutionModel { kBrownian, kLambda, kKappa, kDelta, kOrnsteinUhlenbeck };

/// Which model of evolution section D fits, and how far λ may go.
struct EvolutionRequest {
  EvolutionModel model = EvolutionModel::kBrownian;
  bool lambdaAboveOne = false;  // λ up to largestLambda instead of 1
};

/// The figures of a fit whose phylogeny level follows a model other than Brownian motion.
struct EvolutionSummary {
  EvolutionModel model = EvolutionModel::kBrownian;
  bool identified = true;          // false: a flat profile, and the fit is Brownian motion's
  std::optional<double> estimate;  // θ̂; empty when not identified
  std::optional<double> ciLower;  // the 95% profile interval, ℓ_p(θ) ≥ ℓ̂ − χ²₁,₀.₉₅/2,
  std::optional<double> ciUpper;  //   at the search's bound where the profile stays above it
  double lowerBound = 0.0;        // the interval searched
  double upperBound = 0.0;
  double logLikBrownian = 0.0;  // ℓ̂ of the Brownian fit
  std::optional<double> lrt;    // 2(ℓ̂ − ℓ̂_Brownian)
  std::optional<double> lrtP;   // of χ²₁; empty for OU, which does not contain Brownian motion
  int evaluations = 0;          // fits of the profile
};

/// "lambda", "kappa", "delta", "OU" or "BM", as --evolution spells the model.
inline const char* evolutionModelName(EvolutionModel model) {
  switch (model) {
    case EvolutionModel::kLambda:
      return "lambda";
    case EvolutionModel::kKappa:
      return "kappa";
    case EvolutionModel::kDelta:
      return "delta";
    case EvolutionModel::kOrnsteinUhlenbeck:
      return "OU";
    case EvolutionModel::kBrownian:
      break;
  }
  return "BM";
}

/// The model's parameter: "lambda", "kappa", "delta" or "alpha" ("" for Brownian motion).
inline const char* evolutionParameterName(EvolutionModel model) {
  return model == EvolutionModel::kOrnsteinUhlenbeck ? "alpha"
         : model == EvolutionModel::kBrownian        ? ""
                                                     : evolutionModelName(model);
}

}  // namespace sylvara
