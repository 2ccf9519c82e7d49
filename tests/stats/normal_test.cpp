#include "stats/normal.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sylvara {
namespace {

// References from R: 0.5 * pchisq(x, 1, lower.tail = FALSE), 2 * pnorm(-z).
TEST(BoundaryMixture, HalvesTheChiSquareTailFarOut) {
  EXPECT_EQ(boundaryMixtureP(0.0), 1.0);
  EXPECT_EQ(boundaryMixtureP(-1e-12), 1.0);  // a restricted fit a hair above the full one
  EXPECT_NEAR(boundaryMixtureP(3.84), 0.025021760624352612, 1e-15);
  EXPECT_NEAR(boundaryMixtureP(40.0), 1.2698142947354325e-10, 1e-24);
  EXPECT_TRUE(std::isnan(boundaryMixtureP(std::nan(""))));
}

TEST(TwoSidedNormal, MatchesTheReferenceTails) {
  const double z975 = 1.9599639845400536;  // qnorm(0.975)
  EXPECT_NEAR(twoSidedNormalP(z975), 0.05, 1e-15);
  EXPECT_NEAR(twoSidedNormalP(-z975), 0.05, 1e-15);
  EXPECT_NEAR(twoSidedNormalP(10.0), 1.5239706048321054e-23, 1e-36);
  EXPECT_EQ(twoSidedNormalP(0.0), 1.0);
  EXPECT_NEAR(kChiSquare1At95, z975 * z975, 1e-14);
}

}  // namespace
}  // namespace sylvara
