#include "stats/normal.h"

#include <cmath>

namespace sylvara {

double twoSidedNormalP(double z) { return std::erfc(std::fabs(z) / std::sqrt(2.0)); }

double boundaryMixtureP(double x) {
  if (std::isnan(x)) {
    return x;
  }
  // χ²₁ is the square of a standard normal, so its tail is the two-sided normal one; erfc keeps
  // the digits that the incomplete gamma function loses far out.
  return x > 0.0 ? 0.5 * twoSidedNormalP(std::sqrt(x)) : 1.0;
}

}  // namespace sylvara
