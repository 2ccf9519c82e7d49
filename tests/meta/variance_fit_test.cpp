#include "meta/variance_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "meta/profile_likelihood.h"
#include "stats/normal.h"  // kChiSquare1At95

namespace sylvara {
namespace {

// The balanced one-way layout: a groups of n, V = σ²_group·(J_n in each block) + (σ²_error + v)·I,
// factored by a plain Cholesky of the whole matrix, a computation independent of the engine's.
class OneWayFamily final : public CovarianceFamily {
 public:
  OneWayFamily(std::size_t groups, std::size_t n, double v) : a_(groups), n_(n), v_(v) {}
  std::size_t size() const override { return a_ * n_; }
  std::size_t levelCount() const override { return 2; }
  std::unique_ptr<FactoredCovariance> factor(const std::vector<double>& sigma2) const override {
    const std::size_t k = size();
    std::vector<double> m(k * k, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
      for (std::size_t j = 0; j < k; ++j) {
        m[i * k + j] = (i / n_ == j / n_ ? sigma2[0] : 0.0) + (i == j ? sigma2[1] + v_ : 0.0);
      }
    }
    return std::make_unique<Factor>(std::move(m), k);
  }

 private:
  class Factor final : public FactoredCovariance {
   public:
    Factor(std::vector<double> m, std::size_t k) : l_(std::move(m)), k_(k) {
      for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t t = 0; t < j; ++t) {
          l_[j * k + j] -= l_[j * k + t] * l_[j * k + t];
        }
        l_[j * k + j] = std::sqrt(l_[j * k + j]);
        for (std::size_t i = j + 1; i < k; ++i) {
          for (std::size_t t = 0; t < j; ++t) {
            l_[i * k + j] -= l_[i * k + t] * l_[j * k + t];
          }
          l_[i * k + j] /= l_[j * k + j];
        }
      }
    }
    std::size_t size() const override { return k_; }
    double logDeterminant() const override {
      double sum = 0.0;
      for (std::size_t i = 0; i < k_; ++i) {
        sum += 2.0 * std::log(l_[i * k_ + i]);
      }
      return sum;
    }
    std::vector<double> crossProducts(const std::vector<double>& z, std::size_t p) const override {
      std::vector<double> w = z;  // L⁻¹z column by column
      for (std::size_t c = 0; c < p; ++c) {
        double* x = w.data() + c * k_;
        for (std::size_t i = 0; i < k_; ++i) {
          for (std::size_t t = 0; t < i; ++t) {
            x[i] -= l_[i * k_ + t] * x[t];
          }
          x[i] /= l_[i * k_ + i];
        }
      }
      std::vector<double> product(p * p, 0.0);
      for (std::size_t a = 0; a < p; ++a) {
        for (std::size_t b = 0; b < p; ++b) {
          for (std::size_t i = 0; i < k_; ++i) {
            product[a * p + b] += w[a * k_ + i] * w[b * k_ + i];
          }
        }
      }
      return product;
    }

   private:
    std::vector<double> l_;
    std::size_t k_;
  };

  std::size_t a_;
  std::size_t n_;
  double v_;
};

// [y | 1] for the effects `y`.
std::vector<double> withIntercept(const std::vector<double>& y) {
  std::vector<double> yx(y);
  yx.insert(yx.end(), y.size(), 1.0);
  return yx;
}

// The ANOVA mean squares of the layout: REML's estimates when both are positive are
// σ²_group = (MSB − MSW)/n and σ²_error + v = MSW.
void meanSquares(const std::vector<double>& y, std::size_t groups, std::size_t n, double* between,
                 double* within) {
  double grand = 0.0;
  for (double x : y) {
    grand += x;
  }
  grand /= static_cast<double>(y.size());
  *between = 0.0;
  *within = 0.0;
  for (std::size_t g = 0; g < groups; ++g) {
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      mean += y[g * n + i];
    }
    mean /= static_cast<double>(n);
    *between += static_cast<double>(n) * (mean - grand) * (mean - grand);
    for (std::size_t i = 0; i < n; ++i) {
      *within += (y[g * n + i] - mean) * (y[g * n + i] - mean);
    }
  }
  *between /= static_cast<double>(groups - 1);
  *within /= static_cast<double>(groups * (n - 1));
}

const std::vector<double> kSpread = {1.2, 0.8, 1.5, 0.3, 0.9, 1.1, -0.4, 0.2,
                                     0.1, 2.1, 1.7, 2.6, 0.0, 0.6, -0.2};
const std::vector<double> kTight = {1.0, 0.2, 1.9, 1.1, 0.1,  1.8,  0.9, 0.3,
                                    2.0, 1.2, 0.0, 1.7, 0.95, 0.25, 1.85};

TEST(VarianceFit, RemlEqualsTheAnovaEstimatesOfABalancedLayout) {
  const OneWayFamily family(5, 3, 0.05);
  const LikelihoodSurface surface(family, withIntercept(kSpread), 1, Estimation::kReml);
  double msb = 0.0;
  double msw = 0.0;
  meanSquares(kSpread, 5, 3, &msb, &msw);
  ASSERT_GT(msb, msw);
  ASSERT_GT(msw, 0.05);
  const VarianceFit fit = maximiseLikelihood(surface, {0.1, 0.1}, {true, true}, 1.0);
  ASSERT_TRUE(fit.converged) << fit.failure;
  EXPECT_NEAR(fit.sigma2[0], (msb - msw) / 3.0, 1e-6 * (msb - msw) / 3.0);
  EXPECT_NEAR(fit.sigma2[1], msw - 0.05, 1e-6 * (msw - 0.05));
  EXPECT_LT(fit.evaluations, 200);

  // At each end of a profile interval the profile, re-maximised, lies χ²₁,₀.₉₅/2 below.
  for (std::size_t level = 0; level < 2; ++level) {
    SCOPED_TRACE(level);
    const ProfileInterval interval = profileInterval(surface, fit, {true, true}, level, 1.0);
    ASSERT_TRUE(interval.available) << interval.failure;
    ASSERT_LT(interval.lower, fit.sigma2[level]);
    ASSERT_GT(interval.upper, fit.sigma2[level]);
    for (const double end : {interval.lower, interval.upper}) {
      if (end == 0.0) {
        continue;
      }
      std::vector<double> start = fit.sigma2;
      start[level] = end;
      std::vector<bool> free = {true, true};
      free[level] = false;
      const VarianceFit at = maximiseLikelihood(surface, start, free, 1.0);
      EXPECT_NEAR(2.0 * (fit.value.logLik - at.value.logLik), kChiSquare1At95, 1e-3);
    }
  }
}

TEST(VarianceFit, AVarianceAtItsBoundaryIsExactlyZero) {
  const OneWayFamily family(5, 3, 0.05);
  const LikelihoodSurface surface(family, withIntercept(kTight), 1, Estimation::kReml);
  double msb = 0.0;
  double msw = 0.0;
  meanSquares(kTight, 5, 3, &msb, &msw);
  ASSERT_LT(msb, msw);
  const VarianceFit fit = maximiseLikelihood(surface, {0.1, 0.1}, {true, true}, 1.0);
  ASSERT_TRUE(fit.converged) << fit.failure;
  EXPECT_EQ(fit.sigma2[0], 0.0);
  // With σ²_group = 0 the layout is k independent effects: REML's σ²_error + v is the sample
  // variance of all k.
  double mean = 0.0;
  for (double y : kTight) {
    mean += y;
  }
  mean /= 15.0;
  double s2 = 0.0;
  for (double y : kTight) {
    s2 += (y - mean) * (y - mean);
  }
  s2 /= 14.0;
  EXPECT_NEAR(fit.sigma2[1], s2 - 0.05, 1e-6 * s2);

  // The test of σ²_group = 0 finds nothing; a start at 0 stays there.
  const BoundaryTest test = boundaryTest(surface, fit, {true, true}, 0, 1.0);
  ASSERT_TRUE(test.restricted.converged);
  EXPECT_EQ(test.statistic, 0.0);
  EXPECT_EQ(test.p, 1.0);
  const ProfileInterval interval = profileInterval(surface, fit, {true, true}, 0, 1.0);
  ASSERT_TRUE(interval.available);
  EXPECT_EQ(interval.lower, 0.0);
  EXPECT_GT(interval.upper, 0.0);
}

// A variance whose maximum is 0 sends the search crawling down a valley in which ℓ is flat; once
// the search runs out there, the boundary fit (that variance held at 0) is the answer. Pins a fit
// that stopped a tree sample with "did not converge".
TEST(VarianceFit, ASearchStalledNearTheBoundaryEndsOnIt) {
  const OneWayFamily family(5, 3, 0.05);
  const LikelihoodSurface surface(family, withIntercept(kTight), 1, Estimation::kReml);
  FitControl control;
  control.maxEvaluations = 40;  // the search alone stops there, σ²_group below 1e-4
  const VarianceFit fit = maximiseLikelihood(surface, {0.1, 0.1}, {true, true}, 1.0, control);
  ASSERT_TRUE(fit.converged) << fit.failure;
  EXPECT_EQ(fit.sigma2[0], 0.0);
  const VarianceFit full = maximiseLikelihood(surface, {0.1, 0.1}, {true, true}, 1.0);
  EXPECT_NEAR(fit.sigma2[1], full.sigma2[1], 1e-6 * full.sigma2[1]);
  EXPECT_NEAR(fit.value.logLik, full.value.logLik, 1e-9);
}

TEST(VarianceFit, ReportsASearchThatRunsOutOfEvaluations) {
  const OneWayFamily family(5, 3, 0.05);
  const LikelihoodSurface surface(family, withIntercept(kSpread), 1, Estimation::kMl);
  FitControl control;
  control.maxEvaluations = 4;
  const VarianceFit fit = maximiseLikelihood(surface, {0.1, 0.1}, {true, true}, 1.0, control);
  EXPECT_FALSE(fit.converged);
  EXPECT_EQ(fit.failure, "no convergence within 4 likelihood evaluations");
}

}  // namespace
}  // namespace sylvara
