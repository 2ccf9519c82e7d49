#include "meta/random_effects.h"

#include <cassert>
#include <cmath>

#include "base/errors.h"

namespace sylvara {

namespace {

// (Q_W − df) / S, 0 when df > Q_W; 0 when S is not positive, which for independent studies
// happens exactly when every group holds a single study and the estimator has no information.
double tau2From(double qWithin, double df, double s) {
  if (df > qWithin) {
    return 0.0;
  }
  if (!(s > 0.0)) {
    return 0.0;
  }
  return (qWithin - df) / s;
}

}  // namespace

double momentTau2(const std::vector<double>& y, const std::vector<double>& v,
                  const GroupDesign& design) {
  const std::size_t k = y.size();
  assert(v.size() == k && design.studyCount() == k && "parallel inputs");
  const std::size_t m = design.groupCount();
  double qWithin = 0.0;
  double s = 0.0;
  for (const std::vector<std::size_t>& members : design.members) {
    // Summed about the group's first effect: Σw·y itself can overflow where every statistic
    // is finite.
    const double shift = y[members.front()];
    double sumW = 0.0;
    double sumWd = 0.0;
    for (std::size_t i : members) {
      if (!(v[i] > 0.0) || !std::isfinite(v[i])) {
        throw NumericalError("the between-study variance cannot be estimated: study " +
                             std::to_string(i + 1) +
                             " has a sampling variance that is not a "
                             "positive finite number");
      }
      const double w = 1.0 / v[i];
      sumW += w;
      sumWd += w * (y[i] - shift);
    }
    double mean = shift + sumWd / sumW;
    // A weight that dwarfs the others magnifies the last-place error of that mean into a term
    // w·ε² that swamps Q_W (a group at 0.00 instead of 19.87 beside a variance of 1e-180); one step
    // of correction about it leaves the dominant study's residual exact.
    double correction = 0.0;
    for (std::size_t i : members) {
      correction += (y[i] - mean) / v[i];
    }
    mean += correction / sumW;
    // The group's part of S, Σw − Σw²/Σw, is (Σ_{i≠j} wᵢwⱼ)/Σw = 2 Σⱼ wⱼ·(Σ_{i<j} wᵢ)/Σw: a
    // sum of positive terms, exactly 0 for a single study, and free of the cancellation (and
    // of the overflow of w²) that makes the difference 0 or −∞ when one weight dominates.
    double before = 0.0;
    double pairs = 0.0;
    for (std::size_t i : members) {
      const double d = y[i] - mean;
      const double w = 1.0 / v[i];
      qWithin += d * d / v[i];
      pairs += w * (before / sumW);
      before += w;
    }
    s += 2.0 * pairs;
  }
  // τ² is of the order of the squared spread of the effects, so it overflows (or its Q_W does)
  // once they lie more than about 1e154 apart; V + τ²I would then blame the variances.
  const double tau2 = tau2From(qWithin, static_cast<double>(k) - static_cast<double>(m), s);
  if (!std::isfinite(tau2)) {
    throw NumericalError(
        "the between-study variance exceeds the range of double precision: the effect sizes lie "
        "too far apart (more than about 1e154); rescale them");
  }
  return tau2;
}

}  // namespace sylvara
