#include "meta/model_averaging.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sylvara {

std::vector<double> akaikeWeights(const std::vector<double>& criteria) {
  double best = std::numeric_limits<double>::infinity();
  for (double c : criteria) {
    if (std::isfinite(c)) {
      best = std::min(best, c);
    }
  }
  if (!std::isfinite(best)) {
    return {};
  }
  // Relative to the best model, so that no term underflows before the sum is taken.
  std::vector<double> weights;
  double sum = 0.0;
  for (double c : criteria) {
    weights.push_back(std::isfinite(c) ? std::exp(-0.5 * (c - best)) : 0.0);
    sum += weights.back();
  }
  for (double& w : weights) {
    w /= sum;
  }
  return weights;
}

AveragedEstimate averageEstimate(const std::vector<CandidateEstimate>& models) {
  AveragedEstimate a;
  for (const CandidateEstimate& m : models) {
    a.weight += m.weight;
    a.fullEstimate += m.weight * m.estimate;
  }
  if (!(a.weight > 0.0)) {
    return AveragedEstimate{};
  }
  a.estimate = a.fullEstimate / a.weight;
  // Models without the coefficient: w_m·√(0 + (0 − β̄_full)²), their weight 1 − Σ w_m.
  a.fullSe = std::max(0.0, 1.0 - a.weight) * std::fabs(a.fullEstimate);
  for (const CandidateEstimate& m : models) {
    const double conditional = m.estimate - a.estimate;
    const double full = m.estimate - a.fullEstimate;
    a.se += m.weight * std::sqrt(m.se * m.se + conditional * conditional);
    a.fullSe += m.weight * std::sqrt(m.se * m.se + full * full);
  }
  a.se /= a.weight;
  return a;
}

}  // namespace sylvara
