#pragma once

// The program's one Student t: Boost.Math's, with the program's errors.

namespace sylvara {

/// Upper-tail probability P(T > t) for T ~ Student's t on df > 0 degrees of freedom (df real;
/// +∞ gives the normal tail). Throws RunTimeError when df is not positive or either argument is
/// NaN.
double studentTUpperTail(double t, double df);

/// The p-quantile of Student's t on df > 0 degrees of freedom (real; +∞ gives the normal
/// quantile), to a few units of double rounding; ±∞ where the quantile lies beyond the double
/// range (df far below 1). Throws RunTimeError when p is not inside (0, 1), df is not
/// positive, or either is NaN.
double studentTQuantile(double p, double df);

}  // namespace sylvara
