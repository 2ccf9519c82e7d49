#pragma once

#include <vector>

namespace sylvara {

/// One estimate pooled over m analyses of the same data (one per imputed data set or per tree)
/// by Rubin's rules, with the degrees of freedom of Barnard & Rubin (1999). A figure that is
/// not defined is NaN: with one analysis everything but `mean` and `withinVariance`; without
/// complete-data degrees of freedom `df`, `fmi` and the interval.
struct RubinPooled {
  double mean = 0.0;             // Q̄, the mean of the m estimates
  double withinVariance = 0.0;   // W̄, the mean of their squared standard errors
  double betweenVariance = 0.0;  // B = Σ(Qᵢ − Q̄)²/(m − 1)
  double totalVariance = 0.0;    // T = W̄ + (1 + 1/m)·B
  double df = 0.0;               // ν = (1/ν_old + 1/ν_obs)⁻¹, see poolByRubin
  double riv = 0.0;              // r = (1 + 1/m)·B/W̄, the relative increase in variance
  double fmi = 0.0;    // γ = (r + 2/(ν + 3))/(r + 1), the fraction of missing information
  double lower = 0.0;  // Q̄ − t(0.975; ν)·√T
  double upper = 0.0;  // Q̄ + t(0.975; ν)·√T
};

/// Rubin's rules for `estimates` Qᵢ with `variances` Uᵢ (squared standard errors), parallel and
/// in a fixed order (the sums run in that order, so the same inputs give the same bits).
/// `completeDf` ν_com is the degrees of freedom of one complete-data analysis (+∞ for a
/// normal reference); with λ = (1 + 1/m)·B/T, ν_old = (m − 1)/λ² and
/// ν_obs = (ν_com + 1)/(ν_com + 3)·ν_com·(1 − λ). ν_com <= 0 leaves df, fmi and the interval
/// undefined. When any input is not finite every figure is NaN. Precondition: m >= 1.
RubinPooled poolByRubin(const std::vector<double>& estimates, const std::vector<double>& variances,
                        double completeDf);

/// How a figure spreads over m analyses: mean, median and the 2.5% and 97.5% quantiles.
struct Spread {
  double mean = 0.0;
  double median = 0.0;
  double lower = 0.0;  // 2.5% quantile
  double upper = 0.0;  // 97.5% quantile
};

/// The spread of `values`, the mean summed in the order given; quantiles interpolate linearly
/// between order statistics (the sample quantile at (m − 1)·p + 1, R's default type 7). Every
/// figure is NaN when any value is not finite. Precondition: at least one value.
Spread spreadOf(const std::vector<double>& values);

/// The type-7 sample quantile of `sorted` (ascending, finite, not empty) at probability p.
double sampleQuantile(const std::vector<double>& sorted, double p);

}  // namespace sylvara
