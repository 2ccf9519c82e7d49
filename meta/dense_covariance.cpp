#include "meta/dense_covariance.h"

#include <cblas.h>
#include <lapack.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "meta/compute_plan.h"

namespace sylvara {

namespace {

// A row counts as perfectly correlated with an earlier one beyond this |r|.
constexpr double kPerfectCorrelation = 0.999999;

std::size_t squareSide(std::size_t elements) {
  const auto n = static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(elements))));
  assert(n * n == elements && "a square matrix");
  return n;
}

// LAPACK's integers are 32 bits wide; a larger side could not be allocated here anyway.
lapack_int lapackSize(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) {
    throw std::bad_alloc();
  }
  return static_cast<lapack_int>(n);
}

// One strict triangle of the row-major n × n `a` written over the other (the lower onto the
// upper with `lowerToUpper`), in tiles so that the column reads stay in cache. The copy is
// bound by memory, 70 ms at 10^4 rows on one thread and 13 ms on fifteen, where the
// factorisation takes about a second: its tile rows are shared among the factorisation's BLAS
// threads, each taking every threads-th one. It only moves values, so the thread count
// changes no figure.
void mirror(double* a, std::size_t n, bool lowerToUpper, int threads) {
  constexpr std::size_t kTile = 64;
  const auto rows = [=](std::size_t first, std::size_t stride) {
    for (std::size_t ib = first * kTile; ib < n; ib += stride * kTile) {
      for (std::size_t jb = 0; jb <= ib; jb += kTile) {
        for (std::size_t i = ib; i < std::min(ib + kTile, n); ++i) {
          for (std::size_t j = jb; j < std::min(jb + kTile, i); ++j) {
            if (lowerToUpper) {
              a[j * n + i] = a[i * n + j];
            } else {
              a[i * n + j] = a[j * n + i];
            }
          }
        }
      }
    }
  };
  const std::size_t helpers = threads > 1 ? static_cast<std::size_t>(threads) - 1 : 0;
  std::vector<std::thread> pool;
  try {
    for (std::size_t t = 1; t <= helpers; ++t) {
      pool.emplace_back(rows, t, helpers + 1);
    }
  } catch (const std::system_error&) {
    // Without a thread the rows it would have taken are copied here.
  }
  rows(0, helpers + 1);
  for (std::size_t t = pool.size() + 1; t <= helpers; ++t) {
    rows(t, helpers + 1);
  }
  for (std::thread& t : pool) {
    t.join();
  }
}

}  // namespace

// The row-major lower triangle is LAPACK's column-major upper one: dpotrf('U') writes
// V = UᵀU with U = Lᵀ over it and leaves our strict upper triangle, the copy of V, alone.
DenseCovariance::DenseCovariance(std::vector<double> matrix, double tau2, int threads)
    : a_(std::move(matrix)), n_(squareSide(a_.size())), threads_(threads) {
  diagonal_.resize(n_);
  for (std::size_t i = 0; i < n_; ++i) {
    diagonal_[i] = a_[i * n_ + i];
  }
  mirror(a_.data(), n_, true, threads_);
  factor(tau2);
}

void DenseCovariance::useThreads() const {
  if (threads_ > 0) {
    useBlasThreads(threads_);
  }
}

void DenseCovariance::refactor(double tau2) {
  // The lower triangle from the copy of V kept above it.
  mirror(a_.data(), n_, false, threads_);
  factor(tau2);
}

void DenseCovariance::factor(double tau2) {
  double* a = a_.data();
  const std::size_t n = n_;
  for (std::size_t i = 0; i < n; ++i) {
    a[i * n + i] = diagonal_[i] + tau2;
  }
  logDeterminant_ = 0.0;
  if (n == 0) {
    return;
  }
  useThreads();
  const char upper = 'U';
  const lapack_int side = lapackSize(n);
  lapack_int info = 0;
  LAPACK_dpotrf(&upper, &side, a, &side, &info);
  // Rows before a failed leading minor are factored; the first of them whose pivot is too small
  // for the matrix to be taken as positive definite comes first.
  const std::size_t factored = info > 0 ? static_cast<std::size_t>(info) - 1 : n;
  std::size_t bad = factored;
  for (std::size_t i = 0; i < factored; ++i) {
    const double l = a[i * n + i];
    if (!regularPivot(l * l, diagonal_[i] + tau2)) {
      bad = i;
      break;
    }
  }
  if (bad == n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      sum += std::log(a[i * n + i]);
    }
    logDeterminant_ = 2.0 * sum;
    return;
  }
  const double own = diagonal_[bad] + tau2;
  double best = 0.0;
  std::size_t partner = SingularCovariance::kNoRow;
  if (own > 0.0 && std::isfinite(own)) {
    // The earlier row most correlated with this one usually is its zero-length sister.
    for (std::size_t t = 0; t < bad; ++t) {
      const double correlation = a[t * n + bad] / std::sqrt(own * (diagonal_[t] + tau2));
      if (std::fabs(correlation) > std::fabs(best)) {
        best = correlation;
        partner = t;
      }
    }
    if (!(std::fabs(best) > kPerfectCorrelation)) {
      partner = SingularCovariance::kNoRow;
    }
  }
  throw SingularCovariance(
      bad, partner,
      partner == SingularCovariance::kNoRow ? std::numeric_limits<double>::quiet_NaN() : best,
      "dense covariance: the pivot of row " + std::to_string(bad) + " fails");
}

// Z′V⁻¹Z = (L⁻¹Z)′(L⁻¹Z): one triangular solve for all columns, then a symmetric rank-k product.
std::vector<double> DenseCovariance::crossProducts(const std::vector<double>& z,
                                                   std::size_t p) const {
  assert(z.size() == n_ * p && "one row per row of V");
  std::vector<double> product(p * p, 0.0);
  if (n_ == 0 || p == 0) {
    return product;
  }
  useThreads();
  std::vector<double> u = z;
  const lapack_int n = lapackSize(n_);
  const lapack_int columns = lapackSize(p);
  cblas_dtrsm(CblasColMajor, CblasLeft, CblasUpper, CblasTrans, CblasNonUnit, n, columns, 1.0,
              a_.data(), n, u.data(), n);
  cblas_dsyrk(CblasColMajor, CblasUpper, CblasTrans, columns, n, 1.0, u.data(), n, 0.0,
              product.data(), columns);
  // Column-major upper is row-major lower; mirror it.
  for (std::size_t a = 0; a < p; ++a) {
    for (std::size_t b = a + 1; b < p; ++b) {
      product[a * p + b] = product[b * p + a];
    }
  }
  return product;
}

// V⁻¹Z = U⁻¹(U′⁻¹Z) with V = U′U, U the factor read column-major: two triangular solves.
std::vector<double> DenseCovariance::solve(const std::vector<double>& z, std::size_t p) const {
  assert(z.size() == n_ * p && "one row per row of V");
  std::vector<double> u = z;
  if (n_ == 0 || p == 0) {
    return u;
  }
  useThreads();
  const lapack_int n = lapackSize(n_);
  const lapack_int columns = lapackSize(p);
  cblas_dtrsm(CblasColMajor, CblasLeft, CblasUpper, CblasTrans, CblasNonUnit, n, columns, 1.0,
              a_.data(), n, u.data(), n);
  cblas_dtrsm(CblasColMajor, CblasLeft, CblasUpper, CblasNoTrans, CblasNonUnit, n, columns, 1.0,
              a_.data(), n, u.data(), n);
  return u;
}

}  // namespace sylvara
