#include "meta/model_averaging.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace sylvara {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(AkaikeWeights, FollowTheDifferencesAndGiveAModelNotFittedNone) {
  struct Case {
    std::vector<double> criteria;
    std::vector<double> weights;
  };
  // exp(−Δ/2) normalised: Δ = 0, 2 → 1 : e⁻¹; a shift of every criterion changes nothing,
  // even one far past where exp(−c/2) underflows.
  const double e = std::exp(-1.0);
  const Case kCases[] = {
      {{10.0, 12.0}, {1.0 / (1.0 + e), e / (1.0 + e)}},
      {{5012.0, 5010.0}, {e / (1.0 + e), 1.0 / (1.0 + e)}},
      {{3.0, kNaN, 3.0}, {0.5, 0.0, 0.5}},
      {{7.0}, {1.0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.criteria.front());
    const std::vector<double> w = akaikeWeights(c.criteria);
    ASSERT_EQ(w.size(), c.weights.size());
    for (std::size_t m = 0; m < w.size(); ++m) {
      EXPECT_NEAR(w[m], c.weights[m], 1e-15);
    }
  }
  EXPECT_TRUE(akaikeWeights({kNaN, kNaN}).empty());
}

// Two models hold the coefficient (weights 0.5 and 0.3), a third (0.2) does not: β̄ over the
// two is (0.5·1 + 0.3·2)/0.8 = 1.375; the unconditional SE is
// (0.5·√(0.1² + 0.375²) + 0.3·√(0.2² + 0.625²))/0.8; over all three, β̄ = 1.1 and the third
// model adds 0.2·1.1 to the SE.
TEST(AverageEstimate, WeighsTheModelsThatHoldTheCoefficientAndAllModels) {
  const AveragedEstimate a = averageEstimate({{0.5, 1.0, 0.1}, {0.3, 2.0, 0.2}});
  EXPECT_NEAR(a.weight, 0.8, 1e-15);
  EXPECT_NEAR(a.estimate, 1.375, 1e-15);
  EXPECT_NEAR(a.se, (0.5 * std::hypot(0.1, 0.375) + 0.3 * std::hypot(0.2, 0.625)) / 0.8, 1e-15);
  EXPECT_NEAR(a.fullEstimate, 1.1, 1e-15);
  EXPECT_NEAR(a.fullSe, 0.5 * std::hypot(0.1, 0.1) + 0.3 * std::hypot(0.2, 0.9) + 0.2 * 1.1, 1e-15);
}

TEST(AverageEstimate, OfACoefficientInEveryModelIsTheSameBothWays) {
  const AveragedEstimate a = averageEstimate({{0.25, -1.0, 0.5}, {0.75, 3.0, 1.5}});
  EXPECT_DOUBLE_EQ(a.estimate, a.fullEstimate);
  EXPECT_DOUBLE_EQ(a.se, a.fullSe);
  EXPECT_DOUBLE_EQ(a.estimate, 2.0);
  // One model alone: its own estimate and SE.
  const AveragedEstimate one = averageEstimate({{1.0, 0.7, 0.2}});
  EXPECT_DOUBLE_EQ(one.estimate, 0.7);
  EXPECT_DOUBLE_EQ(one.se, 0.2);
  // Held only by models without weight: nothing to average.
  EXPECT_EQ(averageEstimate({{0.0, 4.0, 1.0}}).estimate, 0.0);
}

}  // namespace
}  // namespace sylvara
