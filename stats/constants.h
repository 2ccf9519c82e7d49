#pragma once

namespace sylvara {

/// The literal 6.2831853 that the report takes for 2π, in every log-likelihood and information
/// criterion (not 2π to full double precision: the printed figures are defined with it).
inline constexpr double kTwoPi = 6.2831853;

/// The rounded normal quantile 1.96 of every 95% confidence interval the program reports.
inline constexpr double kZ95 = 1.96;

/// Φ⁻¹(0.975) to double precision: the quantile of section D's intervals and of every figure
/// derived from its fit, which are defined with the exact normal quantile.
inline constexpr double kNormal975 = 1.959963984540054;

}  // namespace sylvara
