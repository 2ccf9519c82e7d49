#pragma once

namespace sylvara {

/// The 95% point of the chi-square distribution on 1 degree of freedom, Φ⁻¹(0.975)²: the cut of
/// a 95% profile-likelihood interval.
inline constexpr double kChiSquare1At95 = 3.841458820694124;

/// Two-sided normal probability P(|Z| > |z|) = erfc(|z|/√2), full relative precision in the
/// far tail; NaN for NaN.
double twoSidedNormalP(double z);

/// Upper-tail probability of the 50:50 mixture of chi-square(0) and chi-square(1) at the
/// likelihood-ratio statistic x, the null distribution of a test of one variance at its
/// boundary 0 (Self & Liang 1987): ½·P(χ²₁ > x) for x > 0, and 1 for x ≤ 0.
double boundaryMixtureP(double x);

}  // namespace sylvara
