// The page's BLAS and LAPACK (Eigen behind their names), against products and solves written out
// here element by element.

#include <cblas.h>
#include <gtest/gtest.h>
#include <lapack.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

// A column-major matrix with a leading dimension larger than its rows, so that strides are tried.
struct Dense {
  // Elements sit column by column, `leading` apart, so the last three slots of each column are
  // padding outside the matrix.
  int rows, columns, leading;
  std::vector<double> a;
  // `leading` is declared before `a`, so it is already set when it sizes the storage. Everything
  // starts at zero, and tests that set only some entries count on that.
  Dense(int r, int c)
      : rows(r), columns(c), leading(r + 3), a(static_cast<std::size_t>(leading) * c) {}
  // With 4 rows, `leading` is 7, so element (2, 1) is at 1 * 7 + 2 = 9.
  double& operator()(int i, int j) { return a[static_cast<std::size_t>(j) * leading + i]; }
  double operator()(int i, int j) const { return a[static_cast<std::size_t>(j) * leading + i]; }
};

// Fills the padding too. The same shape and seed give the same matrix again, which `spd` needs.
Dense randomDense(int rows, int columns, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Dense m(rows, columns);
  for (double& x : m.a) {
    x = u(random);
  }
  return m;
}

// Returns op(x) · op(y), where a true flag transposes that factor by swapping its indices. The
// inner dimensions aren't checked, so the caller must pass shapes that fit.
Dense product(const Dense& x, bool tx, const Dense& y, bool ty) {
  const int r = tx ? x.columns : x.rows, inner = tx ? x.rows : x.columns;
  const int c = ty ? y.rows : y.columns;
  Dense p(r, c);
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < c; ++j) {
      double s = 0.0;
      for (int k = 0; k < inner; ++k) {
        s += (tx ? x(k, i) : x(i, k)) * (ty ? y(j, k) : y(k, j));
      }
      p(i, j) = s;
    }
  }
  return p;
}

// A well-conditioned symmetric positive definite matrix, both triangles filled.
Dense spd(int n, unsigned seed) {
  // Both calls use one seed, so this is M · Mᵀ, symmetric with no negative eigenvalue. Adding n to
  // the diagonal then lifts every eigenvalue to about n or more. Two different seeds would lose
  // the symmetry.
  Dense p = product(randomDense(n, n, seed), false, randomDense(n, n, seed), true);
  for (int i = 0; i < n; ++i) {
    p(i, i) += n;
  }
  return p;
}

// The triangle (with a unit diagonal when asked) of a well-conditioned matrix.
Dense triangle(int n, bool upper, bool unit, unsigned seed) {
  Dense t = randomDense(n, n, seed);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (i == j) {
        // Non-unit diagonals lie between 2 and 3, well away from a zero divisor in the solves.
        t(i, j) = unit ? 1.0 : 2.0 + std::abs(t(i, j));
      } else if ((i < j) != upper) {
        // Off the diagonal, i < j means above it, so an upper triangle loses the entries with i >
        // j and a lower one those with i < j.
        t(i, j) = 0.0;
      }
    }
  }
  return t;
}

// Only the rows and columns of `x` are compared, never the padding. A failed ASSERT leaves this
// helper, not the test that called it.
void expectNear(const Dense& x, const Dense& y, double tolerance) {
  for (int i = 0; i < x.rows; ++i) {
    for (int j = 0; j < x.columns; ++j) {
      ASSERT_NEAR(x(i, j), y(i, j), tolerance) << i << "," << j;
    }
  }
}

constexpr int kN = 23;

TEST(PortableLapack, CholeskyFactorSolveAndInverseInEitherTriangle) {
  for (const char uplo : {'L', 'U'}) {
    const Dense a = spd(kN, 1);
    Dense f = a;
    const int n = kN, one = 1;
    // Starts at a value that isn't success, so a routine that never writes `info` fails the check.
    int info = -1;
    LAPACK_dpotrf(&uplo, &n, f.a.data(), &f.leading, &info);
    ASSERT_EQ(info, 0);
    Dense factor(n, n);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        // The unused triangle of `f` still holds entries of `a`, which must become zeros before
        // the factor is multiplied out.
        const bool stored = uplo == 'L' ? i >= j : i <= j;
        factor(i, j) = stored ? f(i, j) : 0.0;
        if (!stored) {
          EXPECT_EQ(f(i, j), a(i, j)) << "the other triangle is left alone";
        }
      }
    }
    // The factor is L with a = L · Lᵀ for 'L', and U with a = Uᵀ · U for 'U'.
    expectNear(
        uplo == 'L' ? product(factor, false, factor, true) : product(factor, true, factor, false),
        a, 1e-12);
    Dense b = randomDense(n, 1, 2);
    Dense x = b;
    // Overwrites `x`, a copy of `b`, with the solution. This has to come before dpotri, which
    // replaces the factor in `f`.
    LAPACK_dpotrs(&uplo, &n, &one, f.a.data(), &f.leading, x.a.data(), &x.leading, &info);
    expectNear(product(a, false, x, false), b, 1e-12);
    LAPACK_dpotri(&uplo, &n, f.a.data(), &f.leading, &info);
    ASSERT_EQ(info, 0);
    Dense inverse(n, n);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        // Only one triangle of the inverse is written, so the other is read by symmetry. For 'L',
        // (1, 3) comes from f(3, 1); for 'U', (3, 1) comes from f(1, 3).
        inverse(i, j) = (uplo == 'L') == (i >= j) ? f(i, j) : f(j, i);
      }
    }
    Dense identity(n, n);
    for (int i = 0; i < n; ++i) {
      identity(i, i) = 1.0;
    }
    expectNear(product(a, false, inverse, false), identity, 1e-12);
  }
}

TEST(PortableLapack, CholeskyNamesTheFirstMinorThatIsNotPositiveDefinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    // The value put on the third diagonal entry of 4 · I. NaN has its own case because it compares
    // false with everything, so a plain `<= 0` test would let it pass.
    double third;
    int info;
  } cases[] = {{-1.0, 3}, {0.0, 3}, {nan, 3}, {4.0, 0}};
  for (const auto& c : cases) {
    Dense a(4, 4);
    for (int i = 0; i < 4; ++i) {
      a(i, i) = 4.0;
    }
    // Index 2 counts from zero while `info` counts from one, hence the expected 3.
    a(2, 2) = c.third;
    const int n = 4;
    int info = -1;
    LAPACK_dpotrf("L", &n, a.a.data(), &a.leading, &info);
    EXPECT_EQ(info, c.info) << c.third;
  }
}

TEST(PortableLapack, LuSolvesEitherSystemAndNamesAZeroPivot) {
  const Dense a = randomDense(kN, kN, 3);
  Dense lu = a;
  const int n = kN, two = 2;
  std::vector<int> pivots(kN);
  int info = -1;
  // One factorization serves both systems below; dgetrs needs the pivots together with the factors
  // to undo the row exchanges.
  LAPACK_dgetrf(&n, &n, lu.a.data(), &lu.leading, pivots.data(), &info);
  ASSERT_EQ(info, 0);
  for (const char trans : {'N', 'T'}) {
    const Dense b = randomDense(n, 2, 4);
    Dense x = b;
    LAPACK_dgetrs(&trans, &n, &two, lu.a.data(), &lu.leading, pivots.data(), x.a.data(), &x.leading,
                  &info);
    // A random matrix has no bound on its conditioning, unlike one from `spd`, and the tolerance
    // here is wider.
    expectNear(product(a, trans == 'T', x, false), b, 1e-10);
  }
  // This is diag(1, 1, 0): elimination runs through, but the third pivot is exactly zero, and
  // `info` gives its one-based position.
  Dense singular(3, 3);
  singular(0, 0) = 1.0;
  singular(1, 1) = 1.0;
  const int three = 3;
  LAPACK_dgetrf(&three, &three, singular.a.data(), &singular.leading, pivots.data(), &info);
  EXPECT_EQ(info, 3);
}

TEST(PortableLapack, SymmetricEigenvaluesAscendWithTheirVectors) {
  const Dense a = spd(kN, 5);
  Dense v = a;
  // `a` stays whole, so if dsyev took in any of these values the check of a · v against w · v
  // would fail.
  for (int i = 0; i < kN; ++i) {
    for (int j = 0; j < i; ++j) {
      v(i, j) = 99.0;  // the lower triangle is not read
    }
  }
  const int n = kN, query = -1;
  std::vector<double> w(kN);
  double size = 0.0;
  int info = -1;
  // A length of -1 only asks for the workspace: the best size is put in `size`, and the matrix is
  // left for the real call.
  LAPACK_dsyev("V", "U", &n, v.a.data(), &v.leading, w.data(), &size, &query, &info);
  ASSERT_EQ(info, 0);
  const int lwork = static_cast<int>(size);
  ASSERT_GE(lwork, 1);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  LAPACK_dsyev("V", "U", &n, v.a.data(), &v.leading, w.data(), work.data(), &lwork, &info);
  ASSERT_EQ(info, 0);
  // Column j of `v` now holds the eigenvector for w[j], so column j of a · v must equal w[j] times
  // it.
  const Dense av = product(a, false, v, false);
  for (int j = 0; j < n; ++j) {
    if (j > 0) {
      EXPECT_LE(w[j - 1], w[j]);
    }
    for (int i = 0; i < n; ++i) {
      ASSERT_NEAR(av(i, j), w[j] * v(i, j), 1e-10);
    }
  }
}

TEST(PortableBlas, TriangularSolvesAndProductsInEveryForm) {
  // Unequal dimensions make a mix-up of the left and right forms show.
  const int m = 7, n = 5;
  const double alpha = 1.5;
  for (const CBLAS_SIDE side : {CblasLeft, CblasRight}) {
    for (const CBLAS_UPLO uplo : {CblasUpper, CblasLower}) {
      for (const CBLAS_TRANSPOSE trans : {CblasNoTrans, CblasTrans}) {
        for (const CBLAS_DIAG diag : {CblasNonUnit, CblasUnit}) {
          // The triangle multiplies `b` (7 × 5) from the left with order 7 or from the right with
          // order 5.
          const int k = side == CblasLeft ? m : n;
          Dense t = triangle(k, uplo == CblasUpper, diag == CblasUnit, 6);
          // BLAS gets `stored`, while the expected products use `t`, which keeps the true ones on
          // a unit diagonal.
          Dense stored = t;
          if (diag == CblasUnit) {
            for (int i = 0; i < k; ++i) {
              stored(i, i) = 42.0;  // a unit diagonal is not read
            }
          }
          const Dense b = randomDense(m, n, 7);
          const bool left = side == CblasLeft, transposed = trans == CblasTrans;
          Dense x = b;
          // Solves op(t) · x = alpha · b, or x · op(t) = alpha · b on the right, in place.
          // Multiplying back must therefore give `b` scaled by alpha.
          cblas_dtrsm(CblasColMajor, side, uplo, trans, diag, m, n, alpha, stored.a.data(),
                      stored.leading, x.a.data(), x.leading);
          Dense scaled = b;
          for (double& e : scaled.a) {
            e *= alpha;
          }
          expectNear(left ? product(t, transposed, x, false) : product(x, false, t, transposed),
                     scaled, 1e-12);
          Dense y = b;
          cblas_dtrmm(CblasColMajor, side, uplo, trans, diag, m, n, alpha, stored.a.data(),
                      stored.leading, y.a.data(), y.leading);
          Dense expected =
              left ? product(t, transposed, b, false) : product(b, false, t, transposed);
          for (double& e : expected.a) {
            e *= alpha;
          }
          expectNear(y, expected, 1e-12);
        }
      }
    }
  }
}

TEST(PortableBlas, RankUpdateAndVectorSolve) {
  const int n = 6, k = 4;
  for (const CBLAS_UPLO uplo : {CblasUpper, CblasLower}) {
    for (const CBLAS_TRANSPOSE trans : {CblasNoTrans, CblasTrans}) {
      // Either shape makes the product n × n: a · aᵀ from 6 × 4, aᵀ · a from 4 × 6.
      const Dense a = trans == CblasNoTrans ? randomDense(n, k, 8) : randomDense(k, n, 8);
      Dense c = randomDense(n, n, 9);
      const Dense before = c;
      cblas_dsyrk(CblasColMajor, uplo, trans, n, k, 2.0, a.a.data(), a.leading, 0.5, c.a.data(),
                  c.leading);
      const Dense aa =
          trans == CblasNoTrans ? product(a, false, a, true) : product(a, true, a, false);
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          const bool inTriangle = uplo == CblasUpper ? i <= j : i >= j;
          // Inside the chosen triangle c becomes 2 · aa + 0.5 · c; outside it the old entries must
          // survive. `c` isn't symmetric, so a mirrored write would show.
          EXPECT_NEAR(c(i, j), inTriangle ? 2.0 * aa(i, j) + 0.5 * before(i, j) : before(i, j),
                      1e-12);
        }
      }
    }
  }
  const Dense t = triangle(n, false, false, 10);
  const Dense b = randomDense(n, 1, 11);
  Dense x = b;
  cblas_dtrsv(CblasColMajor, CblasLower, CblasNoTrans, CblasNonUnit, n, t.a.data(), t.leading,
              x.a.data(), 1);
  expectNear(product(t, false, x, false), b, 1e-12);
}

}  // namespace
