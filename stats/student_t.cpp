/*
 * Gives Student t tails and quantiles through Boost.Math once the arguments are checked, turning
 * to the standard normal, the limit of the t distribution, when df is infinite.
 */
#include "stats/student_t.h"

#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/policies/policy.hpp>
#include <cmath>

#include "base/errors.h"

namespace sylvara {

namespace {

// Quantiles beyond the double range (df far below 1) are ±∞, not an overflow error.
using InfiniteBeyondRange = boost::math::policies::policy<
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>>;

void checkDf(double df) {
  if (!(df > 0.0)) {
    throw RunTimeError("Student t distribution: the degrees of freedom must be positive");
  }
}

}  // namespace

double studentTUpperTail(double t, double df) {
  checkDf(df);
  if (std::isnan(t)) {
    throw RunTimeError("Student t distribution: the argument is not a number");
  }
  if (std::isinf(df)) {
    return boost::math::cdf(boost::math::complement(boost::math::normal(), t));
  }
  // The complement gets the upper tail directly; 1 - cdf would round to 0 for a large t.
  return boost::math::cdf(boost::math::complement(boost::math::students_t(df), t));
}

double studentTQuantile(double p, double df) {
  checkDf(df);
  // The ends are refused because their quantiles are infinite, and a NaN p fails both comparisons,
  // so it is refused too.
  if (!(p > 0.0 && p < 1.0)) {
    throw RunTimeError("Student t quantile: probability must lie inside (0, 1)");
  }
  if (std::isinf(df)) {
    return boost::math::quantile(boost::math::normal(), p);
  }
  return boost::math::quantile(
      boost::math::students_t_distribution<double, InfiniteBeyondRange>(df), p);
}

}  // namespace sylvara
