#include "meta/sparse_design.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/errors.h"

namespace sylvara {
namespace {

// [y | X] of k rows: y, the intercept, then treatment-coded indicators of row % levels.
std::vector<double> indicatorColumns(std::size_t k, std::size_t levels) {
  std::vector<double> yx(k * (levels + 1), 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    yx[i] = std::sin(0.7 * static_cast<double>(i));
    yx[k + i] = 1.0;
    if (i % levels > 0) {
      yx[(1 + i % levels) * k + i] = 1.0;
    }
  }
  return yx;
}

TEST(SparseDesign, HoldsOnlyWideDesignsOfFewNonZeros) {
  struct Case {
    std::size_t k;
    std::size_t levels;  // p = levels columns
    bool sparse;
  };
  const Case kCases[] = {{400, kSparseDesignColumns - 1, false},
                         {400, kSparseDesignColumns, true},
                         {600, 300, true},
                         {150, 150, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.k << " rows, " << c.levels << " columns");
    EXPECT_EQ(sparseDesignOf(indicatorColumns(c.k, c.levels), c.k, c.levels).has_value(), c.sparse);
  }
  // The intercept added to every indicator spans the same design with no zeros left.
  std::vector<double> dense = indicatorColumns(400, 200);
  for (std::size_t j = 2; j <= 200; ++j) {
    for (std::size_t i = 0; i < 400; ++i) {
      dense[j * 400 + i] += 1.0;
    }
  }
  EXPECT_FALSE(sparseDesignOf(dense, 400, 200).has_value());
}

// Z′S and SN′ against their dense sums, for an S that is not Z (Z′S then not symmetric before
// the mean of each pair).
TEST(SparseDesign, ProductsEqualTheDenseSums) {
  const std::size_t k = 300;
  const std::size_t p = 130;
  const std::size_t c = p + 1;
  const std::vector<double> yx = indicatorColumns(k, p);
  const std::optional<SparseDesign> x = sparseDesignOf(yx, k, p);
  ASSERT_TRUE(x);
  std::vector<double> s(k * c);
  for (std::size_t e = 0; e < s.size(); ++e) {
    s[e] = std::cos(0.37 * static_cast<double>(e));
  }
  const std::vector<double> products = crossProductsWith(*x, yx, s);
  for (std::size_t a = 0; a < c; a += 7) {
    for (std::size_t b = 0; b < c; b += 5) {
      double ab = 0.0;
      double ba = 0.0;
      for (std::size_t i = 0; i < k; ++i) {
        ab += yx[a * k + i] * s[b * k + i];
        ba += yx[b * k + i] * s[a * k + i];
      }
      EXPECT_NEAR(products[a * c + b], 0.5 * (ab + ba), 1e-12) << a << ", " << b;
    }
  }
  std::vector<double> n(p * p, 0.0);
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t a = 0; a <= j; ++a) {
      n[j * p + a] = 1.0 / (1.0 + static_cast<double>(j + 2 * a));
    }
  }
  const std::vector<double> sn = denseTimesLowerTransposed(
      std::vector<double>(s.begin() + static_cast<long>(k), s.end()), k, n);
  for (std::size_t j = 0; j < p; j += 3) {
    for (std::size_t i = 0; i < k; i += 11) {
      double sum = 0.0;
      for (std::size_t a = 0; a < p; ++a) {
        sum += s[(a + 1) * k + i] * n[j * p + a];
      }
      EXPECT_NEAR(sn[j * k + i], sum, 1e-12) << i << ", " << j;
    }
  }
}

// A⁻¹ = N′N with N lower triangular and NAN′ = I, and a singular A refused.
TEST(SparseDesign, InverseComesWithTheInverseFactor) {
  const std::size_t p = 150;
  std::vector<double> a(p * p);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      a[i * p + j] = 1.0 / (1.0 + static_cast<double>(i > j ? i - j : j - i)) + (i == j ? 1.0 : 0);
    }
  }
  std::vector<double> n;
  const std::vector<double> inverse = inverseWithRoot(a, p, &n);
  for (std::size_t i = 0; i < p; i += 7) {
    for (std::size_t j = 0; j < p; j += 3) {
      double identity = 0.0;
      double whitened = 0.0;
      double ntn = 0.0;
      for (std::size_t m = 0; m < p; ++m) {
        identity += inverse[i * p + m] * a[m * p + j];
        ntn += n[m * p + i] * n[m * p + j];
        for (std::size_t r = 0; r < p; ++r) {
          whitened += n[i * p + m] * a[m * p + r] * n[j * p + r];
        }
      }
      EXPECT_NEAR(identity, i == j ? 1.0 : 0.0, 1e-12);
      EXPECT_NEAR(whitened, i == j ? 1.0 : 0.0, 1e-12);
      EXPECT_NEAR(ntn, inverse[i * p + j], 1e-12);
      EXPECT_EQ(inverse[i * p + j], inverse[j * p + i]);
      if (j > i) {
        EXPECT_EQ(n[i * p + j], 0.0);
      }
    }
  }
  std::vector<double> singular(4, 1.0);
  EXPECT_THROW(inverseWithRoot(singular, 2, &n), NumericalError);
}

}  // namespace
}  // namespace sylvara
