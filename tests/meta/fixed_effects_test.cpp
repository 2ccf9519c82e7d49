// GoogleMock before Newmat: Newmat's headers define a macro Throw that breaks GoogleMock's.
// clang-format off
#include <gmock/gmock.h>
// clang-format on

#include "meta/fixed_effects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "base/errors.h"
#include "meta/group_design.h"
#include "meta/linear_algebra.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;

// The dense formulas written out with the matrix library's own inverse and determinant, as an
// independent reference for the factor-based engine.
struct Dense {
  NEWMAT::ColumnVector y;
  NEWMAT::Matrix v;
  NEWMAT::ColumnVector one;

  NEWMAT::Matrix w() const { return v.i(); }
  double q(const NEWMAT::Matrix& d) const {
    const NEWMAT::Matrix W = w();
    const NEWMAT::Matrix a = (d.t() * W * d).i();
    const NEWMAT::Matrix p = W - W * d * a * d.t() * W;
    return (y.t() * p * y).AsScalar();
  }
  double mean() const {
    const NEWMAT::Matrix W = w();
    return (one.t() * W * y).AsScalar() / (one.t() * W * one).AsScalar();
  }
  double logLik() const {
    const double mu = mean();
    const NEWMAT::ColumnVector r = y - mu * one;
    const double qr = (r.t() * w() * r).AsScalar();
    const double s2 = qr / (y.Nrows() - 1.0);
    const double b = 1.0 / std::sqrt(v.Determinant() * std::pow(6.2831853 * s2, y.Nrows()));
    return std::log(std::exp(qr / (-2.0 * s2)) * b);
  }
};

Dense generalCase() {
  // Five studies, a tree-shaped covariance (two pairs of relatives and an outgroup).
  const double sd[] = {0.20, 0.25, 0.15, 0.30, 0.22};
  const double r[5][5] = {{1.0, 0.6, 0.2, 0.2, 0.0},
                          {0.6, 1.0, 0.2, 0.2, 0.0},
                          {0.2, 0.2, 1.0, 0.7, 0.0},
                          {0.2, 0.2, 0.7, 1.0, 0.0},
                          {0.0, 0.0, 0.0, 0.0, 1.0}};
  const double y[] = {0.41, 0.12, -0.30, 0.05, 0.66};
  Dense d{filledColumn(5, 0.0), zeroMatrix(5, 5), filledColumn(5, 1.0)};
  for (int i = 0; i < 5; ++i) {
    d.y(i + 1) = y[i];
    for (int j = 0; j < 5; ++j) {
      d.v(i + 1, j + 1) = sd[i] * r[i][j] * sd[j];
    }
  }
  return d;
}

Dense diagonalCase() {
  Dense d = generalCase();
  for (int i = 1; i <= 5; ++i) {
    for (int j = 1; j <= 5; ++j) {
      if (i != j) {
        d.v(i, j) = 0.0;
      }
    }
  }
  return d;
}

void expectRel(double actual, double expected, double tol = 1e-12) {
  EXPECT_NEAR(actual, expected, tol * std::max(1.0, std::fabs(expected)));
}

TEST(FixedEffects, EqualTheDenseFormulasForGeneralAndDiagonalCovariances) {
  for (const Dense& d : {generalCase(), diagonalCase()}) {
    const NEWMAT::Matrix x = groupIndicatorMatrix({"a", "b", "a", "b", "b"}, {"a", "b"});
    NEWMAT::Matrix covariate = zeroMatrix(5, 2);
    for (int i = 1; i <= 5; ++i) {
      covariate(i, 1) = 1.0;
      covariate(i, 2) = 0.5 * i * i;
    }
    expectRel(residualQ(d.y, d.v, x), d.q(x));
    expectRel(residualQ(d.y, d.v, d.one), d.q(d.one));
    expectRel(residualQ(d.y, d.v, covariate), d.q(covariate));

    const PooledEstimate e = pooledEstimate(d.y, d.v, d.one);
    const double s = (d.one.t() * d.w() * d.one).AsScalar();
    expectRel(e.mean, d.mean());
    expectRel(e.variance, 1.0 / s);
    expectRel(e.zSquared, d.mean() * s * d.mean());
    expectRel(glsMean(d.y, d.v), d.mean());

    const double mu = glsMean(d.y, d.v);
    const double scale = scaleEstimate(d.y, d.v, mu);
    expectRel(scale, d.q(d.one) / 4.0);
    expectRel(logLikelihoodAt(d.y, d.v, mu, scale), d.logLik());
    expectRel(logLikelihood(d.y, d.v), d.logLik());
    // Off the estimate, Q is taken at the given mean.
    const NEWMAT::ColumnVector r = d.y - 0.3 * d.one;
    expectRel(scaleEstimate(d.y, d.v, 0.3), (r.t() * d.w() * r).AsScalar() / 4.0);
  }
}

TEST(FixedEffects, DiagonalClosedForms) {
  // w = 1/v: μ̂ = Σwy/Σw, σ² = 1/Σw, Q_T = Σw(y − μ̂)², and Q_W is the sum of the groups' Q.
  const Dense d = diagonalCase();
  double sw = 0.0;
  double swy = 0.0;
  for (int i = 1; i <= 5; ++i) {
    sw += 1.0 / d.v(i, i);
    swy += d.y(i) / d.v(i, i);
  }
  const double mu = swy / sw;
  double qt = 0.0;
  for (int i = 1; i <= 5; ++i) {
    qt += (d.y(i) - mu) * (d.y(i) - mu) / d.v(i, i);
  }
  expectRel(glsMean(d.y, d.v), mu);
  expectRel(pooledEstimate(d.y, d.v, d.one).variance, 1.0 / sw);
  expectRel(residualQ(d.y, d.v, d.one), qt);

  const std::vector<std::string> codes = {"a", "b", "a", "b", "b"};
  double groupSum = 0.0;
  NEWMAT::ColumnVector v = filledColumn(5, 0.0);
  for (int i = 1; i <= 5; ++i) {
    v(i) = d.v(i, i);
  }
  for (const GroupData& g : splitByGroup(d.y, v, codes)) {
    groupSum += residualQ(g.effects, g.variances, g.intercept);
  }
  expectRel(residualQ(d.y, d.v, groupIndicatorMatrix(codes, {"a", "b"})), groupSum);
}

TEST(FixedEffects, LogLikelihoodStaysFiniteWhereTheProductOverflows) {
  // 400 studies with variance 1e-3: det V = 1e-1200 underflows, so the likelihood formed as a
  // product is infinite, while its logarithm is an ordinary number.
  const int n = 400;
  NEWMAT::ColumnVector y = filledColumn(n, 0.0);
  NEWMAT::Matrix v = zeroMatrix(n, n);
  double mean = 0.0;
  for (int i = 1; i <= n; ++i) {
    y(i) = 0.01 * ((i * 7) % 13);
    v(i, i) = 1e-3;
    mean += y(i) / n;
  }
  double q = 0.0;
  for (int i = 1; i <= n; ++i) {
    q += (y(i) - mean) * (y(i) - mean) / 1e-3;
  }
  const double s2 = q / (n - 1.0);
  const double expected =
      -0.5 * (n * std::log(1e-3) + n * std::log(6.2831853 * s2)) - 0.5 * (n - 1.0);
  expectRel(logLikelihood(y, v), expected, 1e-11);
  // Equal effects: Q = 0 and s² = 0, an undefined likelihood passed on as NaN.
  EXPECT_TRUE(std::isnan(logLikelihood(filledColumn(n, 0.2), v)));
}

std::string errorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const NumericalError& e) {
    return e.what();
  }
  return "no error";
}

TEST(FixedEffects, SingularInputsAreNumericalErrors) {
  Dense d = generalCase();
  for (int j = 1; j <= 5; ++j) {  // study 2 a copy of study 1
    d.v(2, j) = d.v(1, j);
    d.v(j, 2) = d.v(j, 1);
  }
  d.v(2, 2) = d.v(1, 1);
  EXPECT_THAT(errorOf([&] { glsMean(d.y, d.v); }),
              AllOf(HasSubstr("singular or not positive definite at study 2"),
                    HasSubstr("perfectly correlated with study 1")));
  const Dense diag = diagonalCase();
  NEWMAT::Matrix zero = diag.v;
  zero(3, 3) = 0.0;
  EXPECT_THAT(errorOf([&] { residualQ(diag.y, zero, diag.one); }),
              HasSubstr("study 3 has sampling variance 0"));
  NEWMAT::Matrix repeated = zeroMatrix(5, 2);
  for (int i = 1; i <= 5; ++i) {
    repeated(i, 1) = repeated(i, 2) = 1.0;
  }
  EXPECT_THAT(errorOf([&] { residualQ(diag.y, diag.v, repeated); }), HasSubstr("design matrix"));
}

}  // namespace
}  // namespace sylvara
