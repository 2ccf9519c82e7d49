#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "meta/dense_covariance.h"
#include "meta/diagonal_covariance.h"
#include "tests/meta/dense_reference.h"

namespace sylvara {
namespace {

using testing_support::denseReference;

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
      double shared = 1.0;
      for (std::size_t bit = i ^ j; bit != 0; bit >>= 1) {
        shared *= 0.8;
      }
      const double value = std::sqrt(scale[i] * scale[j]) * shared + (i == j ? 0.3 : 0.0);
      a[i * n + j] = value;
      a[j * n + i] = value;
    }
  }
  return a;
}

// p random columns, column-major; the second is all ones.
std::vector<double> randomColumns(std::size_t n, std::size_t p, unsigned salt) {
  std::mt19937 random(salt);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> z(n * p);
  for (std::size_t c = 0; c < p; ++c) {
    for (std::size_t i = 0; i < n; ++i) {
      z[c * n + i] = c == 1 ? 1.0 : normal(random);
    }
  }
  return z;
}

void expectProductsNear(const std::vector<double>& actual, const std::vector<double>& expected,
                        double relative) {
  ASSERT_EQ(actual.size(), expected.size());
  double scale = 0.0;
  for (double e : expected) {
    scale = std::max(scale, std::fabs(e));
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], relative * scale) << "entry " << i;
  }
}

TEST(DenseCovariance, EqualsTheEliminationReferenceAcrossBlockSizes) {
  for (std::size_t n : {1u, 2u, 5u, 63u, 64u, 65u, 200u, 401u}) {
    SCOPED_TRACE(testing::Message() << "n = " << n);
    const std::vector<double> v = treeLikeMatrix(n, static_cast<unsigned>(n));
    const std::vector<double> z = randomColumns(n, 4, static_cast<unsigned>(n) + 1);
    const DenseCovariance factor(v);
    const testing_support::DenseReference expected = denseReference(v, z, 4);
    EXPECT_EQ(factor.size(), n);
    expectProductsNear(factor.crossProducts(z, 4), expected.product, 1e-11);
    EXPECT_NEAR(factor.logDeterminant(), expected.logDeterminant,
                1e-11 * std::max(1.0, std::fabs(expected.logDeterminant)));
    for (std::size_t a = 0; a < 4; ++a) {
      for (std::size_t b = 0; b < 4; ++b) {
        const std::vector<double> product = factor.crossProducts(z, 4);
        EXPECT_EQ(product[a * 4 + b], product[b * 4 + a]) << "symmetric";
      }
    }
  }
}

TEST(DenseCovariance, FactorsVPlusTau2AgainInItsOwnBuffer) {
  const std::size_t n = 150;
  const std::vector<double> v = treeLikeMatrix(n, 11);
  std::vector<double> shifted = v;
  for (std::size_t i = 0; i < n; ++i) {
    shifted[i * n + i] += 0.4;
  }
  const std::vector<double> z = randomColumns(n, 3, 12);
  const testing_support::DenseReference expected = denseReference(shifted, z, 3);
  // The copy of V is kept by as many threads as the factorisation has, 150 rows being three
  // tiles: seven threads leave some without one.
  for (int threads : {0, 2, 3, 7}) {
    SCOPED_TRACE(threads);
    DenseCovariance factor(v, 0.0, threads);
    factor.refactor(0.4);
    expectProductsNear(factor.crossProducts(z, 3), expected.product, 1e-11);
    EXPECT_NEAR(factor.logDeterminant(), expected.logDeterminant, 1e-10);
    // Back to τ² = 0, and the same figures as a fresh factor of V (bit for bit: same arithmetic).
    factor.refactor(0.0);
    EXPECT_EQ(factor.crossProducts(z, 3), DenseCovariance(v, 0.0, threads).crossProducts(z, 3));
  }
  EXPECT_EQ(DenseCovariance(v, 0.4).logDeterminant(), DenseCovariance(shifted).logDeterminant());
}

TEST(DenseCovariance, GivesTheSameFiguresOnOneThreadAndOnMany) {
  const std::size_t n = 600;
  const std::vector<double> v = treeLikeMatrix(n, 21);
  const std::vector<double> z = randomColumns(n, 3, 22);
  const DenseCovariance one(v, 0.1, 1);
  const DenseCovariance many(v, 0.1, 4);
  expectProductsNear(many.crossProducts(z, 3), one.crossProducts(z, 3), 1e-13);
  EXPECT_NEAR(many.logDeterminant(), one.logDeterminant(), 1e-12);
}

TEST(DenseCovariance, NamesTheRowOfASingularPivotAndItsPartner) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::size_t row;      // row to spoil
    int kind;             // 0: copy of row 3, 1: zero, 2: NaN, 3: negative, 4: row 3 + row 8
    std::size_t partner;  // expected otherRow
  };
  const std::size_t none = SingularCovariance::kNoRow;
  const Case kCases[] = {
      {"two identical tips (zero-length sisters)", 70, 0, 3},
      {"a zero variance", 12, 1, none},
      {"a NaN entry", 5, 2, none},
      {"a negative variance", 0, 3, none},
      {"a row that is the sum of two others", 90, 4, none},
  };
  const std::size_t n = 100;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<double> a = treeLikeMatrix(n, 3);
    if (c.kind == 0 || c.kind == 4) {
      for (std::size_t j = 0; j < n; ++j) {
        const double value = a[3 * n + j] + (c.kind == 4 ? a[8 * n + j] : 0.0);
        a[c.row * n + j] = value;
        a[j * n + c.row] = value;
      }
      // The copied row's own entry: V(3, 3), or the sum's quadratic form.
      a[c.row * n + c.row] =
          c.kind == 0 ? a[3 * n + 3] : a[3 * n + 3] + 2.0 * a[3 * n + 8] + a[8 * n + 8];
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        a[c.row * n + j] = a[j * n + c.row] = 0.0;
      }
      a[c.row * n + c.row] = c.kind == 1 ? 0.0 : c.kind == 2 ? nan : -1.0;
    }
    try {
      DenseCovariance factor(a);
      ADD_FAILURE() << "no error";
    } catch (const SingularCovariance& e) {
      EXPECT_EQ(e.row(), c.row);
      EXPECT_EQ(e.otherRow(), c.partner);
      if (c.partner != none) {
        EXPECT_NEAR(e.correlation(), 1.0, 1e-12);
      }
    }
  }
}

TEST(DenseCovariance, TakesANearlySingularPivotAsSingular) {
  // Rows 0 and 1 equal up to 1e-15 relative: the factorisation runs to the end with a pivot
  // near 1e-15 of the diagonal, no proof of positive definiteness; τ² = 0.1 makes it regular.
  std::vector<double> a = {1.0, 0.5, 0.5, 0.5, 1.0 + 1e-15, 0.5, 0.5, 0.5, 2.0};
  a[1] = a[3] = 1.0;
  try {
    DenseCovariance factor(a);
    ADD_FAILURE() << "no error";
  } catch (const SingularCovariance& e) {
    EXPECT_EQ(e.row(), 1u);
    EXPECT_EQ(e.otherRow(), 0u);
  }
  EXPECT_NO_THROW(DenseCovariance(a, 0.1));
}

// V·(V⁻¹Z) = Z for the dense solve, the diagonal one and the products-based default (which the
// dense covariance reaches through its base class).
TEST(FactoredCovariance, SolvesBackToTheColumns) {
  const std::size_t n = 9;
  const std::size_t p = 3;
  const std::vector<double> matrix = treeLikeMatrix(n, 5);
  const std::vector<double> z = randomColumns(n, p, 6);
  const DenseCovariance dense(matrix);
  std::vector<double> diagonal(n);
  for (std::size_t i = 0; i < n; ++i) {
    diagonal[i] = matrix[i * n + i];
  }
  const DiagonalCovariance diagonalCovariance(diagonal);
  struct Case {
    const char* name;
    std::vector<double> solved;
    bool diagonalOnly;
  };
  const Case cases[] = {
      {"dense", dense.solve(z, p), false},
      {"default", dense.FactoredCovariance::solve(z, p), false},
      {"diagonal", diagonalCovariance.solve(z, p), true},
  };
  for (const Case& c : cases) {
    for (std::size_t col = 0; col < p; ++col) {
      for (std::size_t i = 0; i < n; ++i) {
        double back = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
          if (!c.diagonalOnly || i == j) {
            back += matrix[i * n + j] * c.solved[col * n + j];
          }
        }
        EXPECT_NEAR(back, z[col * n + i], 1e-10) << c.name << " row " << i << " column " << col;
      }
    }
  }
}

TEST(DiagonalCovariance, GivesTheWeightedSumsAndADiagonalDesignBlock) {
  const std::vector<double> v = {0.04, 0.09, 0.01, 0.25};
  const std::vector<double> z = {1.0, 2.0, -1.0, 0.5, 1.0, 1.0, 1.0, 1.0};  // y and 1
  const DiagonalCovariance factor(v);
  EXPECT_NEAR(factor.logDeterminant(), std::log(0.04 * 0.09 * 0.01 * 0.25), 1e-14);
  const std::vector<double> product = factor.crossProducts(z, 2);
  EXPECT_NEAR(product[0], 1 / 0.04 + 4 / 0.09 + 1 / 0.01 + 0.25 / 0.25, 1e-12);
  EXPECT_NEAR(product[1], 1 / 0.04 + 2 / 0.09 - 1 / 0.01 + 0.5 / 0.25, 1e-12);
  EXPECT_EQ(product[1], product[2]);
  EXPECT_NEAR(product[3], 1 / 0.04 + 1 / 0.09 + 1 / 0.01 + 1 / 0.25, 1e-12);
  // Groups {0, 2} and {1, 3}: the diagonal route keeps X′V⁻¹X as its diagonal, and agrees with
  // the general one that forms the indicator columns.
  const std::vector<std::size_t> groupOf = {0, 1, 0, 1};
  const DesignProducts design = factor.designProducts(z, 2, groupOf, 2);
  ASSERT_TRUE(design.groupsDiagonal);
  const DesignProducts general = factor.FactoredCovariance::designProducts(z, 2, groupOf, 2);
  ASSERT_FALSE(general.groupsDiagonal);
  EXPECT_EQ(design.columns, general.columns);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(design.mixed[i], general.mixed[i], 1e-12);
  }
  EXPECT_NEAR(design.groups[0], general.groups[0], 1e-12);
  EXPECT_NEAR(design.groups[1], general.groups[3], 1e-12);
  EXPECT_EQ(general.groups[1], 0.0);
  EXPECT_NEAR(design.mixed[0], 1 / 0.04 - 1 / 0.01, 1e-12);  // y′V⁻¹x₀
}

TEST(DiagonalCovariance, RefusesAVarianceThatIsNotPositiveAndFinite) {
  for (double bad : {0.0, -0.5, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(bad);
    try {
      DiagonalCovariance factor({0.1, 0.2, bad, 0.3});
      ADD_FAILURE() << "no error";
    } catch (const SingularCovariance& e) {
      EXPECT_EQ(e.row(), 2u);
      EXPECT_EQ(e.otherRow(), SingularCovariance::kNoRow);
    }
  }
}

}  // namespace
}  // namespace sylvara
