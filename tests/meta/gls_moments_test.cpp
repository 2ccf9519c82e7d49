/*
 * Checks the figures drawn from glsMoments against two independent routes: the dense formulas
 * worked by elimination, and closed forms with weights 1/v. One set of five studies feeds both.
 * covariance() gives its matrix, formulas() works out the expected figures from it, and the same
 * matrix then goes through DenseCovariance and, when diagonal, DiagonalCovariance. Two further
 * tests cover a determinant below the double range and a singular design.
 */
#include "meta/gls_moments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/errors.h"
#include "meta/dense_covariance.h"
#include "meta/diagonal_covariance.h"
#include "tests/meta/dense_reference.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;
using testing_support::denseReference;
using testing_support::solveReference;

// Five studies, a tree-shaped covariance (two pairs of relatives and an outgroup), or its
// diagonal.
std::vector<double> covariance(bool general) {
  const double sd[] = {0.20, 0.25, 0.15, 0.30, 0.22};
  const double r[5][5] = {{1.0, 0.6, 0.2, 0.2, 0.0},
                          {0.6, 1.0, 0.2, 0.2, 0.0},
                          {0.2, 0.2, 1.0, 0.7, 0.0},
                          {0.2, 0.2, 0.7, 1.0, 0.0},
                          {0.0, 0.0, 0.0, 0.0, 1.0}};
  std::vector<double> v(25);
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t j = 0; j < 5; ++j) {
      // The condition reads (i == j || general), so the variances stay and only the covariances
      // vanish: entry (0, 1) is 0.20 · 0.6 · 0.25 = 0.03 or 0, entry (0, 0) is 0.04 either way.
      v[i * 5 + j] = i == j || general ? sd[i] * r[i][j] * sd[j] : 0.0;
    }
  }
  return v;
}

const std::vector<double> kEffects = {0.41, 0.12, -0.30, 0.05, 0.66};
// The strong correlations, 0.6 and 0.7, run between the two groups, so X′WX has off-diagonal
// entries for the general matrix and Q_W needs a full solve.
const std::vector<std::size_t> kGroupOf = {0, 1, 0, 1, 1};

// The dense formulas, with W = V⁻¹ by elimination: [y | 1 | X]′W[y | 1 | X] and from it
// Q(y, V, D) = y′Wy − y′WD(D′WD)⁻¹D′Wy, μ̂ = 1′Wy/1′W1 and the common-mean log-likelihood.
struct Formulas {
  double qTotal = 0.0;
  double qWithin = 0.0;
  double mean = 0.0;
  double oneWone = 0.0;
  double logLik = 0.0;
};

Formulas formulas(const std::vector<double>& v) {
  const std::size_t n = 5;
  std::vector<double> z(n * 4, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    z[i] = kEffects[i];
    z[n + i] = 1.0;
    // z is column-major: y, ones, then a 0/1 column per group. Study 3 of group 1 sets z[3 · 5 +
    // 3] = z[18].
    z[(2 + kGroupOf[i]) * n + i] = 1.0;
  }
  const testing_support::DenseReference ref = denseReference(v, z, 4);
  const auto at = [&](std::size_t a, std::size_t b) { return ref.product[a * 4 + b]; };
  Formulas f;
  f.oneWone = at(1, 1);
  f.mean = at(0, 1) / at(1, 1);
  f.qTotal = at(0, 0) - at(0, 1) * at(0, 1) / at(1, 1);
  const std::vector<double> xWx = {at(2, 2), at(2, 3), at(3, 2), at(3, 3)};
  const std::vector<double> xWy = {at(2, 0), at(3, 0)};
  const std::vector<double> beta = solveReference(xWx, xWy);
  f.qWithin = at(0, 0) - beta[0] * xWy[0] - beta[1] * xWy[1];
  const double s2 = f.qTotal / (n - 1.0);
  // As s² = Q_T/(n − 1), the exponent is −(n − 1)/2 = −2 whatever the data. The constant is 2π cut
  // to seven decimals: the full value would move the result by about 3e-9, far beyond the 1e-12
  // allowed.
  f.logLik = std::log(std::exp(f.qTotal / (-2.0 * s2)) /
                      std::sqrt(std::exp(ref.logDeterminant) * std::pow(6.2831853 * s2, 5.0)));
  return f;
}

void expectRel(double actual, double expected, double tol = 1e-12) {
  // The margin is relative above 1 and absolute below it, so a variance near 0.01 is held to
  // 1e-12, not 1e-14.
  EXPECT_NEAR(actual, expected, tol * std::max(1.0, std::fabs(expected)));
}

std::vector<double> diagonalOf(const std::vector<double>& v) {
  std::vector<double> d(5);
  for (std::size_t i = 0; i < 5; ++i) {
    d[i] = v[i * 5 + i];
  }
  return d;
}

TEST(GlsMoments, EqualTheDenseFormulasForGeneralAndDiagonalCovariances) {
  for (bool general : {true, false}) {
    SCOPED_TRACE(general ? "general V" : "diagonal V");
    const std::vector<double> v = covariance(general);
    const Formulas f = formulas(v);
    const DenseCovariance dense(v);
    const DiagonalCovariance diagonal(diagonalOf(v));
    std::vector<const FactoredCovariance*> factors = {&dense};
    if (!general) {
      factors.push_back(&diagonal);
    }
    for (const FactoredCovariance* factor : factors) {
      const GlsMoments m = glsMoments(*factor, kEffects, diagonalOf(v), &kGroupOf, 2);
      expectRel(m.totalQ(), f.qTotal);
      expectRel(m.withinQ(), f.qWithin);
      const PooledEstimate e = m.pooled();
      expectRel(e.mean, f.mean);
      expectRel(e.variance, 1.0 / f.oneWone);
      expectRel(e.zSquared, f.mean * f.oneWone * f.mean);
      expectRel(m.logLikelihood(), f.logLik);
      // The intercept alone gives the same Q_T and estimate.
      const GlsMoments one = glsMoments(*factor, kEffects, diagonalOf(v), nullptr, 0);
      expectRel(one.totalQ(), f.qTotal);
      expectRel(one.mean(), f.mean);
    }
  }
}

TEST(GlsMoments, DiagonalClosedForms) {
  // w = 1/v: μ̂ = Σwy/Σw, σ² = 1/Σw, Q_T = Σw(y − μ̂)², and Q_W the sum of the groups' Q.
  const std::vector<double> v = diagonalOf(covariance(false));
  double sw = 0.0;
  double swy = 0.0;
  for (std::size_t i = 0; i < 5; ++i) {
    sw += 1.0 / v[i];
    swy += kEffects[i] / v[i];
  }
  const double mu = swy / sw;
  double qt = 0.0;
  for (std::size_t i = 0; i < 5; ++i) {
    qt += (kEffects[i] - mu) * (kEffects[i] - mu) / v[i];
  }
  const GlsMoments m = glsMoments(DiagonalCovariance(v), kEffects, v, &kGroupOf, 2);
  EXPECT_TRUE(m.xWxDiagonal);
  expectRel(m.mean(), mu);
  expectRel(m.pooled().variance, 1.0 / sw);
  expectRel(m.totalQ(), qt);
  double groupSum = 0.0;
  for (const std::vector<std::size_t>& members :
       {std::vector<std::size_t>{0, 2}, std::vector<std::size_t>{1, 3, 4}}) {
    std::vector<double> y;
    std::vector<double> vg;
    for (std::size_t i : members) {
      y.push_back(kEffects[i]);
      vg.push_back(v[i]);
    }
    // With a diagonal V the groups are independent, so a group's Q is the Q_T of its own rows
    // about its own mean, an intercept-only run without a group list.
    groupSum += glsMoments(DiagonalCovariance(vg), y, vg, nullptr, 0).totalQ();
  }
  expectRel(m.withinQ(), groupSum);
}

TEST(GlsMoments, LogLikelihoodStaysFiniteWhereTheProductOverflows) {
  // 400 studies with variance 1e-3: det V = 1e-1200 underflows, so the likelihood formed as a
  // product is infinite, while its logarithm is an ordinary number.
  const std::size_t n = 400;
  std::vector<double> y(n);
  const std::vector<double> v(n, 1e-3);
  double mean = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = 0.01 * static_cast<double>(((i + 1) * 7) % 13);
    mean += y[i] / static_cast<double>(n);
  }
  double q = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    q += (y[i] - mean) * (y[i] - mean) / 1e-3;
  }
  const double s2 = q / (n - 1.0);
  const double expected =
      -0.5 * (n * std::log(1e-3) + n * std::log(6.2831853 * s2)) - 0.5 * (n - 1.0);
  expectRel(glsMoments(DiagonalCovariance(v), y, v, nullptr, 0).logLikelihood(), expected, 1e-11);
  // Equal effects: Q = 0 and s² = 0, an undefined likelihood passed on as NaN.
  const GlsMoments equal =
      glsMoments(DiagonalCovariance(v), std::vector<double>(n, 0.2), v, nullptr, 0);
  // Q has to be exactly 0: a rounding residue would give a tiny positive s² and a large finite
  // likelihood in place of NaN.
  EXPECT_EQ(equal.totalQ(), 0.0);
  EXPECT_TRUE(std::isnan(equal.logLikelihood()));
}

TEST(GlsMoments, ASingularDesignIsANumericalError) {
  GlsMoments m;
  m.n = 4;
  m.yWy = 3.0;
  m.xWy = {1.0, 1.0};
  // The moments are filled in by hand, with no covariance behind them. The determinant is 2 · 2 −
  // 2 · 2 = 0, so withinQ() cannot solve for the group means.
  m.xWx = {2.0, 2.0, 2.0, 2.0};  // two equal group columns
  try {
    m.withinQ();
    ADD_FAILURE() << "no error";
  } catch (const NumericalError& e) {
    EXPECT_THAT(e.what(), HasSubstr("design matrix"));
  }
}

}  // namespace
}  // namespace sylvara
