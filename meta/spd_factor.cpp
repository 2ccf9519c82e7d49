#include "meta/spd_factor.h"

#include <cblas.h>
#include <lapack.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

#include "base/errors.h"
#include "meta/factored_covariance.h"

namespace sylvara {

// A is symmetric, so its row-major array is also its column-major one: LAPACK's lower factor
// L (A = LL′) is written over the column-major lower triangle.
SpdFactor::SpdFactor(std::vector<double> a, std::size_t n, const std::string& what)
    : l_(std::move(a)), n_(n) {
  assert(l_.size() == n * n && "an n × n matrix");
  std::vector<double> diagonal(n);
  for (std::size_t i = 0; i < n; ++i) {
    diagonal[i] = l_[i * n + i];
  }
  const char lower = 'L';
  const lapack_int side = static_cast<lapack_int>(n);
  lapack_int info = 0;
  if (n > 0) {
    LAPACK_dpotrf(&lower, &side, l_.data(), &side, &info);
  }
  bool regular = info == 0;
  for (std::size_t i = 0; i < n && regular; ++i) {
    regular = regularPivot(l_[i * n + i] * l_[i * n + i], diagonal[i]);
  }
  if (!regular) {
    throw NumericalError(what + " is singular or not positive definite");
  }
}

double SpdFactor::logDeterminant() const {
  double sum = 0.0;
  for (std::size_t i = 0; i < n_; ++i) {
    sum += 2.0 * std::log(l_[i * n_ + i]);
  }
  return sum;
}

std::vector<double> SpdFactor::solve(std::vector<double> b) const {
  assert(b.size() == n_ && "one entry per row");
  if (n_ == 0) {
    return b;
  }
  const char lower = 'L';
  const lapack_int side = static_cast<lapack_int>(n_);
  const lapack_int one = 1;
  lapack_int info = 0;
  LAPACK_dpotrs(&lower, &side, &one, l_.data(), &side, b.data(), &side, &info);
  assert(info == 0 && "arguments LAPACK accepts");
  return b;
}

std::vector<double> SpdFactor::whiten(std::vector<double> b) const {
  assert(b.size() == n_ && "one entry per row");
  if (n_ > 0) {
    cblas_dtrsv(CblasColMajor, CblasLower, CblasNoTrans, CblasNonUnit, static_cast<int>(n_),
                l_.data(), static_cast<int>(n_), b.data(), 1);
  }
  return b;
}

double SpdFactor::quadraticForm(std::vector<double> b) const {
  b = whiten(std::move(b));
  double sum = 0.0;
  for (double x : b) {
    sum += x * x;
  }
  return sum;
}

std::vector<double> SpdFactor::inverse() const {
  std::vector<double> result(n_ * n_, 0.0);
  std::vector<double> column(n_);
  for (std::size_t j = 0; j < n_; ++j) {
    std::fill(column.begin(), column.end(), 0.0);
    column[j] = 1.0;
    column = solve(column);
    for (std::size_t i = 0; i < n_; ++i) {
      result[i * n_ + j] = column[i];
    }
  }
  for (std::size_t i = 0; i < n_; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const double mean = 0.5 * (result[i * n_ + j] + result[j * n_ + i]);
      result[i * n_ + j] = result[j * n_ + i] = mean;
    }
  }
  return result;
}

// dpotri writes A⁻¹ over the column-major lower triangle of L; the upper one is its mirror.
std::vector<double> SpdFactor::largeInverse() const {
  std::vector<double> result = l_;
  if (n_ == 0) {
    return result;
  }
  const char lower = 'L';
  const lapack_int side = static_cast<lapack_int>(n_);
  lapack_int info = 0;
  LAPACK_dpotri(&lower, &side, result.data(), &side, &info);
  assert(info == 0 && "a factor with a positive diagonal");
  for (std::size_t j = 0; j < n_; ++j) {
    for (std::size_t i = j + 1; i < n_; ++i) {
      result[i * n_ + j] = result[j * n_ + i];
    }
  }
  return result;
}

}  // namespace sylvara
