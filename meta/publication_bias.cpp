/*
 * Computes two checks for publication bias from parallel vectors of effects and sampling
 * variances, weighting each effect by the inverse of its variance. The regression goes over the
 * data three times, for weighted means, centred sums and then residuals, each pass using the
 * results of the one before. The fail-safe number needs one pass to pool the effects into Z. The
 * two functions share no state.
 */
#include "meta/publication_bias.h"

#include <cassert>
#include <cmath>

#include "base/errors.h"
#include "stats/constants.h"
#include "stats/normal.h"
#include "stats/student_t.h"

namespace sylvara {

EggerRegression eggerRegression(const std::vector<double>& effects,
                                const std::vector<double>& variances) {
  const std::size_t k = effects.size();
  assert(k >= 3 && variances.size() == k && "Egger's test needs three effects");
  // Weighted least squares of y on [1 | s], w = 1/v, about the weighted means.
  double sw = 0.0;
  double swx = 0.0;
  double swy = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    const double w = 1.0 / variances[i];
    sw += w;
    swx += w * std::sqrt(variances[i]);
    swy += w * effects[i];
  }
  const double xBar = swx / sw;
  const double yBar = swy / sw;
  double sxx = 0.0;
  double sxy = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    const double w = 1.0 / variances[i];
    const double dx = std::sqrt(variances[i]) - xBar;
    sxx += w * dx * dx;
    sxy += w * dx * (effects[i] - yBar);
  }
  // The bound is relative, so the units of the effects do not matter and rounding residue from
  // equal standard errors counts as no spread. The negated form also catches NaN.
  if (!(sxx > 1e-12 * sw * xBar * xBar)) {
    throw NumericalError("Egger's test: every effect has the same standard error");
  }
  EggerRegression r;
  r.slope = sxy / sxx;
  r.intercept = yBar - r.slope * xBar;
  double rss = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    const double e = effects[i] - r.intercept - r.slope * std::sqrt(variances[i]);
    rss += e * e / variances[i];
  }
  r.df = static_cast<int>(k) - 2;
  const double residualVariance = rss / r.df;
  // A zero here would make the slope's standard error 0 and t a division by zero.
  if (!(residualVariance > 0.0)) {
    throw NumericalError("Egger's test: the effects lie exactly on a line");
  }
  r.se = std::sqrt(residualVariance / sxx);
  r.t = r.slope / r.se;
  r.p = 2.0 * studentTUpperTail(std::fabs(r.t), r.df);
  return r;
}

FailSafeNumber rosenbergFailSafe(const std::vector<double>& effects,
                                 const std::vector<double>& variances) {
  const std::size_t k = effects.size();
  assert(k >= 1 && variances.size() == k && "effects with variances");
  double sw = 0.0;
  double swy = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    sw += 1.0 / variances[i];
    swy += effects[i] / variances[i];
  }
  FailSafeNumber f;
  f.z = swy / std::sqrt(sw);
  f.p = twoSidedNormalP(f.z);
  // Φ⁻¹(0.975) in full: the bound is a property of the test, not the program's rounded 1.96.
  constexpr double kZ975 = 1.959963984540054;
  // Z is squared, so its sign does not matter: k = 10 and Z = 3 give 10·(9/3.8415 − 1) ≈ 13.43,
  // hence 14.
  const double n = static_cast<double>(k) * (f.z * f.z / (kZ975 * kZ975) - 1.0);
  f.number = n > 0.0 ? std::ceil(n) : 0.0;
  return f;
}

}  // namespace sylvara
