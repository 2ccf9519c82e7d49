#include "meta/rubin_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace sylvara {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Three trees, estimates 0.30, 0.36, 0.27 with variances 0.010, 0.012, 0.011, from ten studies
// (ν_com = 9). By hand: Q̄ = 0.93/3 = 0.31; W̄ = 0.033/3 = 0.011; deviations −0.01, 0.05,
// −0.04, so B = 0.0042/2 = 0.0021; (1 + 1/3)·B = 0.0028; T = 0.0138; r = 0.0028/0.011 =
// 14/55; λ = 0.0028/0.0138 = 14/69; ν_old = 2/λ² = 9522/196; ν_obs = (10/12)·9·(55/69) =
// 412.5/69; ν = 1/(196/9522 + 69/412.5) = 5.32320821610369; γ = (r + 2/(ν + 3))/(r + 1);
// t(0.975; ν) = 2.524339134673383 (R's qt).
TEST(RubinRules, ThreeTreesMatchAHandComputation) {
  const RubinPooled r = poolByRubin({0.30, 0.36, 0.27}, {0.010, 0.012, 0.011}, 9.0);
  const double nu = 1.0 / (196.0 / 9522.0 + 69.0 / 412.5);
  const double riv = 14.0 / 55.0;
  const double half = 2.524339134673383 * std::sqrt(0.0138);
  EXPECT_NEAR(r.mean, 0.31, 1e-15);
  EXPECT_NEAR(r.withinVariance, 0.011, 1e-16);
  EXPECT_NEAR(r.betweenVariance, 0.0021, 1e-16);
  EXPECT_NEAR(r.totalVariance, 0.0138, 1e-16);
  EXPECT_NEAR(r.riv, riv, 1e-14);
  EXPECT_NEAR(r.df, nu, 1e-12);
  EXPECT_NEAR(r.df, 5.32320821610369, 1e-12);
  EXPECT_NEAR(r.fmi, (riv + 2.0 / (nu + 3.0)) / (riv + 1.0), 1e-14);
  EXPECT_NEAR(r.lower, 0.31 - half, 1e-13);
  EXPECT_NEAR(r.upper, 0.31 + half, 1e-13);
}

TEST(RubinRules, NormalReferenceGivesRubinsDegreesOfFreedom) {
  const RubinPooled r = poolByRubin({0.30, 0.36, 0.27}, {0.010, 0.012, 0.011}, kInf);
  const double lambda = 14.0 / 69.0;
  EXPECT_NEAR(r.df, 2.0 / (lambda * lambda), 1e-11);
  EXPECT_NEAR(r.fmi, (r.riv + 2.0 / (r.df + 3.0)) / (r.riv + 1.0), 1e-15);
}

// Identical estimates (a one-study group, or trees that agree): B = 0, and ν is ν_obs.
TEST(RubinRules, AgreeingTreesHaveNoBetweenVariance) {
  const RubinPooled r = poolByRubin({0.5, 0.5, 0.5, 0.5}, {0.02, 0.02, 0.02, 0.02}, 4.0);
  EXPECT_EQ(r.betweenVariance, 0.0);
  EXPECT_EQ(r.riv, 0.0);
  EXPECT_DOUBLE_EQ(r.totalVariance, 0.02);
  EXPECT_DOUBLE_EQ(r.df, 5.0 / 7.0 * 4.0);
  const RubinPooled normal = poolByRubin({0.5, 0.5}, {0.02, 0.02}, kInf);
  EXPECT_EQ(normal.df, kInf);
  EXPECT_NEAR(normal.upper - normal.mean, 1.959963984540054 * std::sqrt(0.02), 1e-15);
}

TEST(RubinRules, UndefinedFiguresAreNaN) {
  const RubinPooled one = poolByRubin({0.4}, {0.01}, 9.0);
  EXPECT_EQ(one.mean, 0.4);
  EXPECT_EQ(one.withinVariance, 0.01);
  EXPECT_TRUE(std::isnan(one.betweenVariance) && std::isnan(one.totalVariance) &&
              std::isnan(one.df) && std::isnan(one.riv) && std::isnan(one.fmi) &&
              std::isnan(one.lower) && std::isnan(one.upper));

  const RubinPooled noDf = poolByRubin({0.4, 0.5}, {0.01, 0.01}, 0.0);
  EXPECT_FALSE(std::isnan(noDf.totalVariance));
  EXPECT_FALSE(std::isnan(noDf.riv));
  EXPECT_TRUE(std::isnan(noDf.df) && std::isnan(noDf.fmi) && std::isnan(noDf.lower));

  const RubinPooled infinite = poolByRubin({0.4, kInf}, {0.01, 0.01}, 9.0);
  EXPECT_TRUE(std::isnan(infinite.mean) && std::isnan(infinite.withinVariance));
}

// Reference quantiles from R's quantile() (type 7).
TEST(RubinRules, SpreadMatchesRQuantiles) {
  const Spread s = spreadOf({3.1, -0.4, 2.2, 7.5, 1.0, 0.9, 4.4});
  EXPECT_NEAR(s.mean, 2.6714285714285717, 1e-15);
  EXPECT_NEAR(s.median, 2.2, 1e-15);
  EXPECT_NEAR(s.lower, -0.20500000000000015, 1e-15);
  EXPECT_NEAR(s.upper, 7.03499999999999925, 1e-14);
  const Spread two = spreadOf({2.0, 1.0});
  EXPECT_NEAR(two.lower, 1.025, 1e-15);
  EXPECT_NEAR(two.upper, 1.975, 1e-15);
  const Spread one = spreadOf({5.0});
  EXPECT_EQ(one.median, 5.0);
  EXPECT_EQ(one.lower, 5.0);
  EXPECT_EQ(one.upper, 5.0);
  EXPECT_TRUE(std::isnan(spreadOf({1.0, -kInf}).median));
}

}  // namespace
}  // namespace sylvara
