/*
 * Checks the heterogeneity shares computed from Q and its degrees of freedom, and the test of the
 * total Q built from an analysis.
 */
#include "outputs/heterogeneity_shares.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sylvara {
namespace {

TEST(HeterogeneityShares, FollowTheirDefinitions) {
  struct Case {
    double q;
    int df;
    double i2;
    double h2;
  };
  // I² is (Q − df) / Q, held at 0 when Q is below df: (10 − 5) / 10 = 0.5, but 3 on 5 df gives 0.
  // H² is Q / df and may fall below 1.
  const Case kCases[] = {{10.0, 5, 0.5, 2.0},
                         {3.0, 5, 0.0, 0.6},
                         {0.0, 3, 0.0, 0.0},
                         {5.0, 5, 0.0, 1.0},
                         {40.0, 10, 0.75, 4.0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.q);
    EXPECT_DOUBLE_EQ(iSquared(c.q, c.df), c.i2);
    EXPECT_DOUBLE_EQ(hSquared(c.q, c.df), c.h2);
  }
  EXPECT_TRUE(std::isnan(iSquared(std::nan(""), 3)));
}

TEST(HeterogeneityShares, ExistOnlyForPositiveDegreesOfFreedom) {
  EXPECT_FALSE(heterogeneityShares({4.0, 0, std::nullopt}));
  EXPECT_FALSE(heterogeneityShares({4.0, -1, std::nullopt}));
  const std::optional<HeterogeneityShares> shares = heterogeneityShares({40.0, 10, 0.01});
  ASSERT_TRUE(shares);
  EXPECT_DOUBLE_EQ(shares->i2, 0.75);
  EXPECT_DOUBLE_EQ(shares->h2, 4.0);
}

TEST(HeterogeneityShares, TotalQIsTestedOnKMinusOneDegrees) {
  AnalysisResult a;
  a.total = 12.5;
  // Six studies give 6 − 1 = 5 df.
  a.fixedAll.count = 6;
  const ChiSquareTest total = totalHeterogeneity(a);
  EXPECT_EQ(total.q, 12.5);
  EXPECT_EQ(total.df, 5);
  EXPECT_FALSE(total.p);
}

}  // namespace
}  // namespace sylvara
