#include "meta/random_effects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "meta/linear_algebra.h"

namespace sylvara {
namespace {

NEWMAT::ColumnVector columnOf(const std::vector<double>& values) {
  NEWMAT::ColumnVector c = filledColumn(values.size(), 0.0);
  std::copy(values.begin(), values.end(), c.Store());
  return c;
}

// The estimator as its formula reads, with the matrix library's inverses.
double denseTau2(const NEWMAT::ColumnVector& y, const NEWMAT::Matrix& v, const NEWMAT::Matrix& x) {
  const NEWMAT::Matrix w = v.i();
  const NEWMAT::Matrix vv = v * v;
  const double t2 = ((x.t() * vv.i() * x) * (x.t() * w * x).i()).Trace();
  const double s = w.Trace() - t2;
  const NEWMAT::Matrix p = w - w * x * (x.t() * w * x).i() * x.t() * w;
  const double q = (y.t() * p * y).AsScalar();
  const double df = y.Nrows() - x.Ncols();
  return df > q ? 0.0 : (q - df) / s;
}

TEST(MomentTau2, ThreeStudiesWorkedExample) {
  // Effects 0, 0, 3 with unit variances, one group: Q_W = 6, k − p = 2, tr W = 3, T₂ = 1, S = 2.
  const std::vector<std::string> codes = {"1", "1", "1"};
  EXPECT_DOUBLE_EQ(momentTau2({0.0, 0.0, 3.0}, {1.0, 1.0, 1.0}, makeGroupDesign(codes)), 2.0);
  EXPECT_DOUBLE_EQ(momentTau2(columnOf({0.0, 0.0, 3.0}), varianceMatrix(columnOf({1, 1, 1})),
                              groupIndicatorMatrix(codes, {"1"})),
                   2.0);
}

TEST(MomentTau2, EqualsTheDenseFormula) {
  const std::vector<double> y = {0.35, 0.12, 0.88, -0.05, 0.61, -0.10, 0.09, 0.77, 0.02};
  const std::vector<double> v = {0.021, 0.034, 0.050, 0.028, 0.045, 0.060, 0.019, 0.072, 0.04};
  const std::vector<std::string> codes = {"1", "2", "1", "2", "1", "3", "2", "3", "1"};
  const std::vector<std::string> groups = {"1", "2", "3"};
  const NEWMAT::Matrix x = groupIndicatorMatrix(codes, groups);
  const NEWMAT::Matrix d = varianceMatrix(columnOf(v));
  const double expected = denseTau2(columnOf(y), d, x);
  ASSERT_GT(expected, 0.0);
  EXPECT_NEAR(momentTau2(y, v, makeGroupDesign(codes)), expected, 1e-12 * expected);
  EXPECT_NEAR(momentTau2(columnOf(y), d, x), expected, 1e-12 * expected);

  // A general covariance takes the factor-based path.
  NEWMAT::Matrix general = d;
  for (int i = 1; i < 9; ++i) {
    general(i, i + 1) = general(i + 1, i) = 0.3 * std::sqrt(d(i, i) * d(i + 1, i + 1));
  }
  const double generalExpected = denseTau2(columnOf(y), general, x);
  EXPECT_NEAR(momentTau2(columnOf(y), general, x), generalExpected,
              1e-11 * std::fabs(generalExpected));
  EXPECT_NE(generalExpected, expected);
}

TEST(MomentTau2, IsZeroWithoutExcessHeterogeneityOrInformation) {
  // Homogeneous: Q_W ≤ k − m.
  EXPECT_EQ(momentTau2({0.30, 0.31, 0.29, 0.50}, {0.04, 0.05, 0.03, 0.04},
                       makeGroupDesign({"1", "1", "1", "2"})),
            0.0);
  // Every group a single study: k − m = 0 and S = 0.
  const std::vector<std::string> singles = {"1", "2", "3"};
  EXPECT_EQ(momentTau2({0.1, 0.9, -0.4}, {0.02, 0.03, 0.05}, makeGroupDesign(singles)), 0.0);
  EXPECT_EQ(momentTau2(columnOf({0.1, 0.9, -0.4}), varianceMatrix(columnOf({0.02, 0.03, 0.05})),
                       groupIndicatorMatrix(singles, singles)),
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

TEST(AddTau2, AddsToTheDiagonalOnly) {
  NEWMAT::Matrix v = zeroMatrix(2, 2);
  v(1, 1) = 1.0;
  v(1, 2) = v(2, 1) = 0.5;
  v(2, 2) = 2.0;
  const NEWMAT::Matrix r = addTau2(v, 0.25);
  EXPECT_EQ(r(1, 1), 1.25);
  EXPECT_EQ(r(2, 2), 2.25);
  EXPECT_EQ(r(1, 2), 0.5);
  EXPECT_EQ(r(2, 1), 0.5);
  EXPECT_EQ(v(1, 1), 1.0);
}

}  // namespace
}  // namespace sylvara
