#include "meta/rubin_rules.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <limits>

#include "stats/student_t.h"

namespace sylvara {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool allFinite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double x) { return std::isfinite(x); });
}

double meanOf(const std::vector<double>& values) {
  double sum = 0.0;
  for (double x : values) {
    sum += x;
  }
  return sum / static_cast<double>(values.size());
}

}  // namespace

RubinPooled poolByRubin(const std::vector<double>& estimates, const std::vector<double>& variances,
                        double completeDf) {
  assert(!estimates.empty() && estimates.size() == variances.size() && "parallel, not empty");
  RubinPooled r;
  if (!allFinite(estimates) || !allFinite(variances)) {
    r = {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
    return r;
  }
  const double m = static_cast<double>(estimates.size());
  r.mean = meanOf(estimates);
  r.withinVariance = meanOf(variances);
  if (estimates.size() < 2) {
    r.betweenVariance = r.totalVariance = r.df = r.riv = r.fmi = r.lower = r.upper = kNaN;
    return r;
  }
  // B about the mean already formed: a two-pass sum of squares, never Σq² − m·Q̄².
  double squares = 0.0;
  for (double q : estimates) {
    squares += (q - r.mean) * (q - r.mean);
  }
  r.betweenVariance = squares / (m - 1.0);
  const double inflated = (1.0 + 1.0 / m) * r.betweenVariance;
  r.totalVariance = r.withinVariance + inflated;
  r.riv = inflated / r.withinVariance;
  if (!(completeDf > 0.0)) {
    r.df = r.fmi = r.lower = r.upper = kNaN;
    return r;
  }
  const double lambda = inflated / r.totalVariance;
  // 1/ν_old = λ²/(m − 1) stays finite where λ = 0 (trees that agree), and 1/ν_obs = 0 for a
  // normal reference (ν_com = +∞), so ν follows without dividing infinities.
  const double inverseOld = lambda * lambda / (m - 1.0);
  const double inverseObs =
      std::isinf(completeDf)
          ? 0.0
          : 1.0 / ((completeDf + 1.0) / (completeDf + 3.0) * completeDf * (1.0 - lambda));
  const double inverse = inverseOld + inverseObs;
  r.df = inverse > 0.0 ? 1.0 / inverse : std::numeric_limits<double>::infinity();
  r.fmi = (r.riv + 2.0 / (r.df + 3.0)) / (r.riv + 1.0);
  const double half = studentTQuantile(0.975, r.df) * std::sqrt(r.totalVariance);
  r.lower = r.mean - half;
  r.upper = r.mean + half;
  return r;
}

double sampleQuantile(const std::vector<double>& sorted, double p) {
  assert(!sorted.empty() && p >= 0.0 && p <= 1.0 && "a probability of a non-empty sample");
  const double h = (static_cast<double>(sorted.size()) - 1.0) * p;
  const auto below = static_cast<std::size_t>(std::floor(h));
  if (below + 1 >= sorted.size()) {
    return sorted.back();
  }
  const double fraction = h - static_cast<double>(below);
  if (fraction == 0.0) {
    return sorted[below];
  }
  return (1.0 - fraction) * sorted[below] + fraction * sorted[below + 1];
}

Spread spreadOf(const std::vector<double>& values) {
  assert(!values.empty() && "a spread of no values");
  if (!allFinite(values)) {
    return {kNaN, kNaN, kNaN, kNaN};
  }
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  return {meanOf(values), sampleQuantile(sorted, 0.5), sampleQuantile(sorted, 0.025),
          sampleQuantile(sorted, 0.975)};
}

}  // namespace sylvara
