#include "meta/random_effects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/meta/dense_reference.h"

namespace sylvara {
namespace {

// The estimator as its formula reads, for V = diag(v) and the indicator design X of `codes`:
// (Q_W − (k − m)) / (tr W − tr((X′(VV)⁻¹X)(X′WX)⁻¹)), Q_W = y′Wy − y′WX(X′WX)⁻¹X′Wy, with
// dense products and an eliminated solve.
double denseTau2(const std::vector<double>& y, const std::vector<double>& v,
                 const std::vector<std::string>& codes) {
  const GroupDesign design = makeGroupDesign(codes);
  const std::size_t k = y.size();
  const std::size_t m = design.groupCount();
  std::vector<double> xWx(m * m, 0.0);
  std::vector<double> xWWx(m * m, 0.0);
  std::vector<double> xWy(m, 0.0);
  double yWy = 0.0;
  double trW = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t g = design.groupOf[i];
    xWx[g * m + g] += 1.0 / v[i];
    xWWx[g * m + g] += 1.0 / (v[i] * v[i]);
    xWy[g] += y[i] / v[i];
    yWy += y[i] * y[i] / v[i];
    trW += 1.0 / v[i];
  }
  const std::vector<double> beta = testing_support::solveReference(xWx, xWy);
  double q = yWy;
  for (std::size_t g = 0; g < m; ++g) {
    q -= beta[g] * xWy[g];
  }
  double t2 = 0.0;
  for (std::size_t c = 0; c < m; ++c) {
    std::vector<double> column(m);
    for (std::size_t r = 0; r < m; ++r) {
      column[r] = xWWx[r * m + c];
    }
    t2 += testing_support::solveReference(xWx, column)[c];
  }
  const double df = static_cast<double>(k) - static_cast<double>(m);
  return df > q ? 0.0 : (q - df) / (trW - t2);
}

TEST(MomentTau2, ThreeStudiesWorkedExample) {
  // Effects 0, 0, 3 with unit variances, one group: Q_W = 6, k − p = 2, tr W = 3, T₂ = 1, S = 2.
  EXPECT_DOUBLE_EQ(momentTau2({0.0, 0.0, 3.0}, {1.0, 1.0, 1.0}, makeGroupDesign({"1", "1", "1"})),
                   2.0);
}

TEST(MomentTau2, EqualsTheDenseFormula) {
  const std::vector<double> y = {0.35, 0.12, 0.88, -0.05, 0.61, -0.10, 0.09, 0.77, 0.02};
  const std::vector<double> v = {0.021, 0.034, 0.050, 0.028, 0.045, 0.060, 0.019, 0.072, 0.04};
  const std::vector<std::string> codes = {"1", "2", "1", "2", "1", "3", "2", "3", "1"};
  const double expected = denseTau2(y, v, codes);
  ASSERT_GT(expected, 0.0);
  EXPECT_NEAR(momentTau2(y, v, makeGroupDesign(codes)), expected, 1e-12 * expected);
}

TEST(MomentTau2, IsZeroWithoutExcessHeterogeneityOrInformation) {
  // Homogeneous: Q_W ≤ k − m.
  EXPECT_EQ(momentTau2({0.30, 0.31, 0.29, 0.50}, {0.04, 0.05, 0.03, 0.04},
                       makeGroupDesign({"1", "1", "1", "2"})),
            0.0);
  // Every group a single study: k − m = 0 and S = 0.
  EXPECT_EQ(momentTau2({0.1, 0.9, -0.4}, {0.02, 0.03, 0.05}, makeGroupDesign({"1", "2", "3"})),
            0.0);
}

TEST(MomentTau2, SurvivesOneWeightDominatingTheOthers) {
  // Regression: with a variance of 1e-300, Σw² overflowed and Σw − Σw²/Σw came out −∞ (or 0
  // by cancellation), so τ² was silently 0. Value from exact rational arithmetic.
  const std::vector<double> y = {0.42, 0.17, 0.61, 0.56, 0.09, 0.3};
  const std::vector<double> v = {1e-300, 0.034, 0.045, 0.028, 0.052, 0.02};
  EXPECT_NEAR(momentTau2(y, v, makeGroupDesign(std::vector<std::string>(6, "1"))),
              0.0036872376780349076, 1e-12 * 0.0036872376780349076);
}

}  // namespace
}  // namespace sylvara
