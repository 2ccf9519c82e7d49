// Eigen behind the BLAS and LAPACK names the engine calls, for the page's WebAssembly build.
// Results agree with the optimised libraries to rounding; the order of summation differs, so
// figures that pass through an optimiser's stopping rule can differ in their last digits.

#include <Eigen/Cholesky>
#include <Eigen/Dense>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <algorithm>
#include <cassert>
#include <cmath>
#include <type_traits>
#include <utility>

#include "cblas.h"
#include "lapack.h"

namespace {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
using View = Eigen::Map<Matrix, 0, Eigen::OuterStride<>>;
using ConstView = Eigen::Map<const Matrix, 0, Eigen::OuterStride<>>;

// Wraps the caller's column-major storage without copying, so writes through the view land in the
// caller's array: entry (i, j) sits at a[j * leading + i]. A leading dimension below 1, as may
// come with an empty matrix, is raised to 1.
View view(double* a, int rows, int columns, int leading) {
  return View(a, rows, columns, Eigen::OuterStride<>(std::max(leading, 1)));
}

// Chosen by overload for const input, so the operand cannot be written through the view.
ConstView view(const double* a, int rows, int columns, int leading) {
  return ConstView(a, rows, columns, Eigen::OuterStride<>(std::max(leading, 1)));
}

// Reads the first character only, in either case; anything but U means the lower triangle.
bool upper(const char* uplo) { return *uplo == 'U' || *uplo == 'u'; }

// Carries the mode in a type, since a lambda's ordinary argument could not serve as a template
// argument of triangularView.
template <unsigned Mode>
using ModeConstant = std::integral_constant<unsigned, Mode>;

// Calls `f` with the triangle's Eigen mode as a compile-time constant.
template <class F>
void withTriangle(bool isUpper, bool unit, F&& f) {
  // Both flags are known only at run time, so all four modes are instantiated and exactly one of
  // them is called.
  if (isUpper) {
    unit ? f(ModeConstant<Eigen::UnitUpper>()) : f(ModeConstant<Eigen::Upper>());
  } else {
    unit ? f(ModeConstant<Eigen::UnitLower>()) : f(ModeConstant<Eigen::Lower>());
  }
}

// The first diagonal entry that is not positive (NaN included), 1-based; 0 when there is none.
int firstNonPositiveDiagonal(const View& a) {
  for (Eigen::Index j = 0; j < a.rows(); ++j) {
    // Written as a negated comparison because NaN > 0.0 is false, which makes a NaN count as
    // failing.
    if (!(a(j, j) > 0.0)) {
      return static_cast<int>(j) + 1;
    }
  }
  return 0;
}

// The k × k triangle and the m × n matrix of dtrsm and dtrmm, k being m for a triangle on the
// left and n for one on the right.
struct TriangularOperands {
  // True when the triangle stands to the left of the other matrix, which makes its size m.
  bool left;
  ConstView triangle;
  View other;
};

TriangularOperands triangularOperands(CBLAS_ORDER order, CBLAS_SIDE side, int m, int n,
                                      const double* a, int lda, double* b, int ldb) {
  // With NDEBUG the assertion disappears, and the cast below keeps the parameter used.
  assert(order == CblasColMajor && "column-major only");
  (void)order;
  const bool left = side == CblasLeft;
  // For a B of 5 × 3 the triangle is 5 × 5 on the left and 3 × 3 on the right.
  const int k = left ? m : n;
  return {left, view(a, k, k, lda), view(b, m, n, ldb)};
}

}  // namespace

extern "C" {

void cblas_dtrsm(CBLAS_ORDER order, CBLAS_SIDE side, CBLAS_UPLO uplo, CBLAS_TRANSPOSE trans,
                 CBLAS_DIAG diag, int m, int n, double alpha, const double* a, int lda, double* b,
                 int ldb) {
  const TriangularOperands o = triangularOperands(order, side, m, n, a, lda, b, ldb);
  const bool left = o.left;
  const ConstView& triangle = o.triangle;
  // Copies the map, not the numbers: the solution still goes to the caller's B, and the copy is
  // writable where the const struct's member is not.
  View right = o.other;
  // The solve is linear, so scaling B first gives the same X as scaling the solution. B then holds
  // the right-hand side that solveInPlace overwrites.
  if (alpha != 1.0) {
    right *= alpha;
  }
  withTriangle(uplo == CblasUpper, diag == CblasUnit, [&](auto mode) {
    const auto t = triangle.template triangularView<decltype(mode)::value>();
    if (left) {
      // CblasConjTrans takes the transposed branch too, which is the same thing for real matrices.
      trans == CblasNoTrans ? t.solveInPlace(right) : t.transpose().solveInPlace(right);
    } else if (trans == CblasNoTrans) {
      t.template solveInPlace<Eigen::OnTheRight>(right);
    } else {
      t.transpose().template solveInPlace<Eigen::OnTheRight>(right);
    }
  });
}

void cblas_dtrmm(CBLAS_ORDER order, CBLAS_SIDE side, CBLAS_UPLO uplo, CBLAS_TRANSPOSE trans,
                 CBLAS_DIAG diag, int m, int n, double alpha, const double* a, int lda, double* b,
                 int ldb) {
  const TriangularOperands o = triangularOperands(order, side, m, n, a, lda, b, ldb);
  const bool left = o.left;
  const ConstView& triangle = o.triangle;
  View other = o.other;
  withTriangle(uplo == CblasUpper, diag == CblasUnit, [&](auto mode) {
    const auto t = triangle.template triangularView<decltype(mode)::value>();
    // B is both operand and destination, so the product is completed in its own matrix before B is
    // overwritten.
    Matrix product;
    if (left) {
      product = trans == CblasNoTrans ? Matrix(t * other) : Matrix(t.transpose() * other);
    } else {
      product = trans == CblasNoTrans ? Matrix(other * t) : Matrix(other * t.transpose());
    }
    other = alpha * product;
  });
}

void cblas_dsyrk(CBLAS_ORDER order, CBLAS_UPLO uplo, CBLAS_TRANSPOSE trans, int n, int k,
                 double alpha, const double* a, int lda, double beta, double* c, int ldc) {
  assert(order == CblasColMajor && "column-major only");
  (void)order;
  const bool transposed = trans != CblasNoTrans;
  // A is k × n when transposed and n × k otherwise, so the update is n × n either way.
  const ConstView factor = transposed ? view(a, k, n, lda) : view(a, n, k, lda);
  View result = view(c, n, n, ldc);
  const auto update = [&](auto mode) {
    constexpr unsigned kMode = decltype(mode)::value;
    // For beta = 0 the triangle is set to zero, not multiplied: NaN or leftover values in C would
    // survive a multiplication. The opposite triangle is not touched.
    if (beta == 0.0) {
      result.template triangularView<kMode>().setZero();
    } else if (beta != 1.0) {
      result.template triangularView<kMode>() *= beta;
    }
    if (transposed) {
      // rankUpdate(u, alpha) adds alpha·u·u′, so handing it A′ gives alpha·A′A.
      result.template selfadjointView<kMode>().rankUpdate(factor.transpose(), alpha);
    } else {
      result.template selfadjointView<kMode>().rankUpdate(factor, alpha);
    }
  };
  // There is no unit-diagonal variant here, so the two plain modes are chosen directly and not
  // through withTriangle.
  uplo == CblasUpper ? update(ModeConstant<Eigen::Upper>()) : update(ModeConstant<Eigen::Lower>());
}

void cblas_dtrsv(CBLAS_ORDER order, CBLAS_UPLO uplo, CBLAS_TRANSPOSE trans, CBLAS_DIAG diag, int n,
                 const double* a, int lda, double* x, int incx) {
  assert(order == CblasColMajor && incx > 0 && "column-major, forward strides only");
  (void)order;
  const ConstView triangle = view(a, n, n, lda);
  // Element i of the vector is x[i * incx]: with incx = 3 the solve reads and writes x[0], x[3],
  // x[6] and leaves the entries between them alone.
  Eigen::Map<Eigen::VectorXd, 0, Eigen::InnerStride<>> vector(x, n, Eigen::InnerStride<>(incx));
  withTriangle(uplo == CblasUpper, diag == CblasUnit, [&](auto mode) {
    const auto t = triangle.template triangularView<decltype(mode)::value>();
    trans == CblasNoTrans ? t.solveInPlace(vector) : t.transpose().solveInPlace(vector);
  });
}

int openblas_get_num_procs(void) { return 1; }

int openblas_get_num_threads(void) { return 1; }

void openblas_set_num_threads(int) {}

void LAPACK_dpotrf(const char* uplo, const lapack_int* n, double* a, const lapack_int* lda,
                   lapack_int* info) {
  View m = view(a, *n, *n, *lda);
  // The factor replaces the chosen triangle in place. Eigen returns -1 on success and otherwise
  // the 0-based index of the failing pivot, which becomes LAPACK's 1-based info: a failure at
  // index 2 gives info = 3.
  const Eigen::Index failed = upper(uplo)
                                  ? Eigen::internal::llt_inplace<double, Eigen::Upper>::blocked(m)
                                  : Eigen::internal::llt_inplace<double, Eigen::Lower>::blocked(m);
  // Eigen's test lets a NaN pivot through; LAPACK's does not.
  *info = failed >= 0 ? static_cast<lapack_int>(failed) + 1 : firstNonPositiveDiagonal(m);
}

void LAPACK_dpotrs(const char* uplo, const lapack_int* n, const lapack_int* nrhs, const double* a,
                   const lapack_int* lda, double* b, const lapack_int* ldb, lapack_int* info) {
  const ConstView factor = view(a, *n, *n, *lda);
  View right = view(b, *n, *nrhs, *ldb);
  // With A = U′U, first U′Y = B and then U X = Y, both in B's storage. The order cannot be
  // swapped, as the second solve takes the first one's result.
  if (upper(uplo)) {
    const auto u = factor.triangularView<Eigen::Upper>();
    u.transpose().solveInPlace(right);
    u.solveInPlace(right);
  } else {
    // With A = L L′ the same two steps run as L Y = B, then L′X = Y.
    const auto l = factor.triangularView<Eigen::Lower>();
    l.solveInPlace(right);
    l.transpose().solveInPlace(right);
  }
  *info = 0;
}

void LAPACK_dtrtri(const char* uplo, const char* diag, const lapack_int* n, double* a,
                   const lapack_int* lda, lapack_int* info) {
  View m = view(a, *n, *n, *lda);
  const bool unit = *diag == 'U' || *diag == 'u';
  // The diagonal is scanned before anything is written, so a zero entry leaves A as it was. With a
  // unit diagonal the stored entries are not part of the matrix and are not tested.
  if (!unit) {
    for (Eigen::Index j = 0; j < m.rows(); ++j) {
      if (m(j, j) == 0.0) {
        *info = static_cast<lapack_int>(j) + 1;
        return;
      }
    }
  }
  withTriangle(upper(uplo), unit, [&](auto mode) {
    constexpr unsigned kMode = decltype(mode)::value;
    Matrix inverse = Matrix::Identity(*n, *n);
    m.template triangularView<kMode>().solveInPlace(inverse);
    // A unit diagonal is neither read nor written.
    constexpr unsigned kStored = (kMode & Eigen::Upper) ? Eigen::Upper : Eigen::Lower;
    if (unit) {
      m.template triangularView<kStored | Eigen::ZeroDiag>() =
          inverse.template triangularView<kStored | Eigen::ZeroDiag>();
    } else {
      // Assigning through the triangular view keeps whatever the caller has in the other half.
      m.template triangularView<kStored>() = inverse.template triangularView<kStored>();
    }
  });
  *info = 0;
}

void LAPACK_dlauum(const char* uplo, const lapack_int* n, double* a, const lapack_int* lda,
                   lapack_int* info) {
  View m = view(a, *n, *n, *lda);
  // The dense copy has zeros in the opposite triangle, so leftovers there cannot enter the
  // product. The product needs its own matrix because each of its entries draws on several entries
  // of the factor.
  if (upper(uplo)) {
    const Matrix u = m.triangularView<Eigen::Upper>();
    const Matrix product = u * u.transpose();
    m.triangularView<Eigen::Upper>() = product;
  } else {
    const Matrix l = m.triangularView<Eigen::Lower>();
    const Matrix product = l.transpose() * l;
    m.triangularView<Eigen::Lower>() = product;
  }
  *info = 0;
}

void LAPACK_dpotri(const char* uplo, const lapack_int* n, double* a, const lapack_int* lda,
                   lapack_int* info) {
  const char nonUnit = 'N';
  // A⁻¹ is U⁻¹U⁻′ or L⁻′L⁻¹, so the factor is inverted in place and then multiplied by its own
  // transpose.
  LAPACK_dtrtri(uplo, &nonUnit, n, a, lda, info);
  // A zero on the diagonal leaves dtrtri's info for the caller, with the factor unchanged and no
  // product formed.
  if (*info == 0) {
    LAPACK_dlauum(uplo, n, a, lda, info);
  }
}

void LAPACK_dgetrf(const lapack_int* m, const lapack_int* n, double* a, const lapack_int* lda,
                   lapack_int* ipiv, lapack_int* info) {
  *info = 0;
  // An empty matrix returns before Eigen is called, with info = 0 and ipiv untouched.
  if (*m == 0 || *n == 0) {
    return;
  }
  // Eigen insists on counting the interchanges; the LAPACK interface has no place for the count,
  // so it is dropped.
  lapack_int transpositions = 0;
  // Returns -1, or the 0-based index of the first zero pivot. The factors overwrite A, with L's
  // unit diagonal left implicit.
  const Eigen::Index firstZero =
      Eigen::internal::partial_lu_impl<double, Eigen::ColMajor, lapack_int>::blocked_lu(
          *m, *n, a, std::max(*lda, 1), ipiv, transpositions);
  // Eigen's row numbers start at 0 and LAPACK's at 1. If column 0 holds (1, 3), the pivot is in
  // row 1 and ipiv[0] becomes 2; dgetrs takes the 1 off again.
  std::for_each(ipiv, ipiv + std::min(*m, *n), [](lapack_int& row) { ++row; });
  *info = firstZero >= 0 ? static_cast<lapack_int>(firstZero) + 1 : 0;
}

void LAPACK_dgetrs(const char* trans, const lapack_int* n, const lapack_int* nrhs, const double* a,
                   const lapack_int* lda, const lapack_int* ipiv, double* b, const lapack_int* ldb,
                   lapack_int* info) {
  const ConstView factors = view(a, *n, *n, *lda);
  View right = view(b, *n, *nrhs, *ldb);
  // Both factors share one square: L lies below the diagonal, its ones implied, and U on and above
  // it.
  const auto l = factors.triangularView<Eigen::UnitLower>();
  const auto u = factors.triangularView<Eigen::Upper>();
  if (*trans == 'N' || *trans == 'n') {
    // The interchanges are replayed on B in the order the factorisation made them, before either
    // solve, since L U equals A with its rows already exchanged.
    for (lapack_int i = 0; i < *n; ++i) {
      if (ipiv[i] - 1 != i) {
        right.row(i).swap(right.row(ipiv[i] - 1));
      }
    }
    l.solveInPlace(right);
    u.solveInPlace(right);
  } else {
    // For A′ the factors come in reverse: U′ first, then L′, and the row exchanges last.
    u.transpose().solveInPlace(right);
    l.transpose().solveInPlace(right);
    // Undoing the exchanges needs descending order. For ipiv = {2, 3, 3} the factorisation swapped
    // rows 0 and 1, then 1 and 2; here 1 and 2 go first, then 0 and 1.
    for (lapack_int i = *n - 1; i >= 0; --i) {
      if (ipiv[i] - 1 != i) {
        right.row(i).swap(right.row(ipiv[i] - 1));
      }
    }
  }
  *info = 0;
}

void LAPACK_dsyev(const char* jobz, const char* uplo, const lapack_int* n, double* a,
                  const lapack_int* lda, double* w, double* work, const lapack_int* lwork,
                  lapack_int* info) {
  *info = 0;
  // A workspace query answers and returns before A or w is touched: n = 4 gives 11, n = 0 gives 1.
  // Eigen allocates its own storage, so work is not used after this.
  if (*lwork == -1) {
    work[0] = std::max(1, 3 * *n - 1);
    return;
  }
  View m = view(a, *n, *n, *lda);
  const bool vectors = *jobz == 'V' || *jobz == 'v';
  // Mirrors the chosen triangle into a full matrix, so the other half of A has no influence.
  const Matrix symmetric = upper(uplo) ? Matrix(m.selfadjointView<Eigen::Upper>())
                                       : Matrix(m.selfadjointView<Eigen::Lower>());
  const Eigen::SelfAdjointEigenSolver<Matrix> solver(
      symmetric, vectors ? Eigen::ComputeEigenvectors : Eigen::EigenvaluesOnly);
  // A positive info reports that the iteration did not converge; w and A have not been written at
  // this point.
  if (solver.info() != Eigen::Success) {
    *info = 1;
    return;
  }
  Eigen::Map<Eigen::VectorXd>(w, *n) = solver.eigenvalues();
  // Without vectors A keeps its contents.
  if (vectors) {
    m = solver.eigenvectors();
  }
}

}  // extern "C"
