#pragma once

namespace sylvara {

/// Upper-tail probability P(T > t) for T ~ Student's t on df > 0 degrees of freedom (df real;
/// +∞ gives the normal tail). Throws RunTimeError when df is not positive or either argument is
/// NaN.
double studentTUpperTail(double t, double df);

/// The p-quantile of Student's t on df > 0 degrees of freedom (real; +∞ gives the normal
/// quantile): to a relative error below 1e-13 for p in [1e-5, 1 − 1e-5], a few units of
/// double rounding at the 2.5% and 97.5% points; ±∞ where the quantile lies beyond the double
/// range (df far below 1). Throws RunTimeError when p is not inside (0, 1), df is not
/// positive, or either is NaN.
double studentTQuantile(double p, double df);

/// The p-quantile of the standard normal distribution for p inside (0, 1). Throws RunTimeError
/// otherwise.
double normalQuantile(double p);

}  // namespace sylvara
