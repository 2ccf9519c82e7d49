#pragma once

namespace sylvara {

/// Upper-tail probability P(X > x) for X ~ chi-square(df); a negative x counts as 0.
/// Throws RunTimeError("Invalid arguments in routine gammq") when df <= 0 or is not a number.
double chiprob(double x, double df);

/// Regularised upper incomplete gamma function Q(a, x) = 1 − P(a, x).
/// Throws RunTimeError on x < 0, a <= 0, a or x not a number, or non-convergence.
double gammq(double a, double x);

/// Series for the regularised lower incomplete gamma function: sets `gamser` = P(a, x) and
/// `gln` = ln Γ(a) (lgamma_r, thread-safe). Throws RunTimeError on x < 0 or when the series does
/// not converge.
void gser(double& gamser, double a, double x, double& gln);

/// Continued fraction (modified Lentz) for Q(a, x): sets `gammcf` = Q(a, x) and
/// `gln` = ln Γ(a). Throws RunTimeError when the fraction does not converge.
void gcf(double& gammcf, double a, double x, double& gln);

}  // namespace sylvara
