#include "meta/cholesky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace sylvara {
namespace {

// A random SPD matrix with the structure of a phylogenetic covariance: shared path lengths of
// nested clades plus a positive diagonal, row-major.
std::vector<double> treeLikeMatrix(std::size_t n, unsigned salt) {
  std::mt19937 random(salt);
  std::uniform_real_distribution<double> uniform(0.05, 1.0);
  std::vector<double> scale(n);
  for (double& s : scale) {
    s = uniform(random);
  }
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      // Tips i and j share a path that shrinks with the number of binary digits they differ in.
      const std::size_t differ = i ^ j;
      double shared = 1.0;
      for (std::size_t bit = differ; bit != 0; bit >>= 1) {
        shared *= 0.8;
      }
      const double value = std::sqrt(scale[i] * scale[j]) * shared + (i == j ? 0.3 : 0.0);
      a[i * n + j] = value;
      a[j * n + i] = value;
    }
  }
  return a;
}

// The unblocked textbook Cholesky, as an independent reference.
std::vector<double> referenceFactor(const std::vector<double>& a, std::size_t n) {
  std::vector<double> l(n * n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    long double d = a[j * n + j];
    for (std::size_t t = 0; t < j; ++t) {
      d -= static_cast<long double>(l[j * n + t]) * l[j * n + t];
    }
    l[j * n + j] = std::sqrt(static_cast<double>(d));
    for (std::size_t i = j + 1; i < n; ++i) {
      long double s = a[i * n + j];
      for (std::size_t t = 0; t < j; ++t) {
        s -= static_cast<long double>(l[i * n + t]) * l[j * n + t];
      }
      l[i * n + j] = static_cast<double>(s / l[j * n + j]);
    }
  }
  return l;
}

TEST(Cholesky, MatchesTheTextbookFactorAcrossBlockEdges) {
  // Sizes on both sides of the panel (48), tile (3 × 4) and column-block (192) edges.
  for (CholeskyKernel kernel : {CholeskyKernel::kFastest, CholeskyKernel::kPortable}) {
    for (std::size_t n : {1u, 2u, 5u, 47u, 48u, 49u, 100u, 191u, 193u, 250u, 401u}) {
      SCOPED_TRACE(testing::Message()
                   << "n = " << n
                   << (kernel == CholeskyKernel::kPortable ? " portable" : " fastest"));
      const std::vector<double> a = treeLikeMatrix(n, static_cast<unsigned>(n));
      const std::vector<double> expected = referenceFactor(a, n);
      std::vector<double> l = a;
      ASSERT_EQ(choleskyLower(l.data(), n, n, kernel), n);
      double worst = 0.0;
      double lnDet = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        lnDet += 2.0 * std::log(expected[i * n + i]);
        for (std::size_t j = 0; j <= i; ++j) {
          worst = std::max(worst, std::fabs(l[i * n + j] - expected[i * n + j]));
        }
        for (std::size_t j = i + 1; j < n; ++j) {
          ASSERT_EQ(l[i * n + j], a[i * n + j]) << "upper triangle written at " << i << "," << j;
        }
      }
      EXPECT_LT(worst, 1e-12);
      EXPECT_NEAR(logDeterminant(l.data(), n, n), lnDet, 1e-10 * std::max(1.0, std::fabs(lnDet)));
    }
  }
}

TEST(Cholesky, SolvesWithTheFactorAndItsTranspose) {
  const std::size_t n = 60;
  const std::vector<double> a = treeLikeMatrix(n, 7);
  std::vector<double> l = a;
  ASSERT_EQ(choleskyLower(l.data(), n, n), n);
  // Two right-hand sides, the second zero before row 10: solve V z = b as L(L′z) = b.
  std::vector<double> b(2 * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = std::sin(static_cast<double>(i));
    b[n + i] = i >= 10 ? 1.0 : 0.0;
  }
  std::vector<double> z = b;
  const std::size_t first[2] = {0, 10};
  solveLower(l.data(), n, n, z.data(), n, 2, first);
  for (std::size_t c = 0; c < 2; ++c) {
    solveLowerTransposed(l.data(), n, n, z.data() + c * n);
    for (std::size_t i = 0; i < n; ++i) {
      double vz = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        vz += a[i * n + j] * z[c * n + j];
      }
      EXPECT_NEAR(vz, b[c * n + i], 1e-11) << "rhs " << c << " row " << i;
    }
  }
}

TEST(Cholesky, ReportsTheRowOfASingularPivot) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::size_t row;  // row to spoil
    int kind;  // 0: copy of row 3 (zero-length sisters), 1: zero variance, 2: NaN, 3: negative
  };
  const Case kCases[] = {
      {"two identical tips", 70, 0},
      {"a zero variance", 12, 1},
      {"a NaN entry", 5, 2},
      {"a negative variance", 0, 3},
  };
  const std::size_t n = 100;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<double> a = treeLikeMatrix(n, 3);
    if (c.kind == 0) {
      // Sister tips on zero-length branches: equal rows and columns, an exactly singular V.
      for (std::size_t j = 0; j < n; ++j) {
        a[c.row * n + j] = a[3 * n + j];
        a[j * n + c.row] = a[j * n + 3];
      }
      a[c.row * n + c.row] = a[3 * n + 3];
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        a[c.row * n + j] = a[j * n + c.row] = 0.0;
      }
      a[c.row * n + c.row] = c.kind == 1 ? 0.0 : c.kind == 2 ? nan : -1.0;
    }
    EXPECT_EQ(choleskyLower(a.data(), n, n), c.row);
  }
}

}  // namespace
}  // namespace sylvara
