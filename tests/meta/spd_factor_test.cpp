#include "meta/spd_factor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace sylvara {
namespace {

// A = BB′ + n·I for a random B: well conditioned, every entry in play.
std::vector<double> randomSpd(std::size_t n, std::mt19937& rng) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> b(n * n);
  for (double& x : b) {
    x = normal(rng);
  }
  std::vector<double> a(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t c = 0; c < n; ++c) {
        a[i * n + j] += b[i * n + c] * b[j * n + c];
      }
    }
    a[i * n + i] += static_cast<double>(n);
  }
  return a;
}

// Sizes on either side of LAPACK's block size, so that both its unblocked and blocked code run.
TEST(SpdFactor, LargeInverseIsTheSymmetricInverse) {
  std::mt19937 rng(7);
  for (std::size_t n : {1, 2, 5, 70, 200}) {
    SCOPED_TRACE(n);
    const std::vector<double> a = randomSpd(n, rng);
    const SpdFactor f(a, n, "A");
    const std::vector<double> inverse = f.largeInverse();
    const std::vector<double> bySolves = f.inverse();
    ASSERT_EQ(inverse.size(), n * n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        EXPECT_EQ(inverse[i * n + j], inverse[j * n + i]);
        EXPECT_NEAR(inverse[i * n + j], bySolves[i * n + j], 1e-13);
        double product = 0.0;  // (A·A⁻¹)(i, j)
        for (std::size_t c = 0; c < n; ++c) {
          product += a[i * n + c] * inverse[c * n + j];
        }
        EXPECT_NEAR(product, i == j ? 1.0 : 0.0, 1e-12);
      }
    }
  }
}

}  // namespace
}  // namespace sylvara
