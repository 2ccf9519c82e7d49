/*
 * Checks the arguments, settles f at or below 0 and infinite f directly, and leaves the rest to
 * Boost.Math.
 */
#include "stats/fisher_f.h"

#include <boost/math/distributions/fisher_f.hpp>
#include <cmath>

#include "base/errors.h"

namespace sylvara {

double fisherFUpperTail(double f, double df1, double df2) {
  // The negated comparison also catches a NaN df, which df1 <= 0.0 would let through.
  if (!(df1 > 0.0) || !(df2 > 0.0)) {
    throw RunTimeError("F distribution: the degrees of freedom must be positive");
  }
  if (std::isnan(f)) {
    throw RunTimeError("F distribution: the argument is not a number");
  }
  if (!(f > 0.0)) {
    return 1.0;
  }
  if (std::isinf(f)) {
    return 0.0;
  }
  return boost::math::cdf(boost::math::complement(boost::math::fisher_f(df1, df2), f));
}

}  // namespace sylvara
