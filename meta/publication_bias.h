#pragma once

#include <vector>

namespace sylvara {

/// Egger's regression test on independent effects: the weighted least-squares regression of
/// yᵢ on its standard error √vᵢ with weights 1/vᵢ and the residual variance estimated, whose
/// slope measures funnel asymmetry (Egger et al. 1997, as a weighted regression).
struct EggerRegression {
  double intercept = 0.0;  // the mean at a standard error of 0
  double slope = 0.0;      // of √vᵢ
  double se = 0.0;         // of the slope
  double t = 0.0;          // slope/se, on k − 2 df
  int df = 0;
  double p = 1.0;  // two-sided, Student's t
};

/// Egger's test of k ≥ 3 effects with positive variances. Throws NumericalError when the
/// standard errors are all equal (the slope is then undefined) or the residuals all vanish.
EggerRegression eggerRegression(const std::vector<double>& effects,
                                const std::vector<double>& variances);

/// Rosenberg's (2005) weighted fail-safe number: how many unpublished effects of 0, each with
/// the mean weight Σw/k, would bring the fixed-effects mean's Z = Σwy/√Σw down to the
/// two-sided 5% point z: N = k·(Z²/z² − 1), rounded up, and 0 when Z is already below it.
struct FailSafeNumber {
  double number = 0.0;  // N, a whole number
  double z = 0.0;       // Z of the fixed-effects mean
  double p = 1.0;       // its two-sided normal p
};

/// The fail-safe number of k ≥ 1 effects with positive variances.
FailSafeNumber rosenbergFailSafe(const std::vector<double>& effects,
                                 const std::vector<double>& variances);

}  // namespace sylvara
