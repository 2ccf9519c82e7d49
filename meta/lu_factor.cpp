#include "meta/lu_factor.h"

#include <lapack.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

#include "base/errors.h"
#include "meta/factored_covariance.h"

namespace sylvara {

// A row-major array read column-major is A′: LAPACK factors A′ = P′LU, and A x = b is solved
// as the transposed system A′′x = b (dgetrs with 'T').
LuFactor::LuFactor(std::vector<double> a, std::size_t n, const std::string& what)
    : lu_(std::move(a)), pivots_(n), n_(n) {
  assert(lu_.size() == n * n && "an n × n matrix");
  if (n == 0) {
    return;
  }
  double largest = 0.0;
  for (double x : lu_) {
    largest = std::max(largest, std::fabs(x));
  }
  const lapack_int side = static_cast<lapack_int>(n);
  std::vector<lapack_int> pivots(n);
  lapack_int info = 0;
  LAPACK_dgetrf(&side, &side, lu_.data(), &side, pivots.data(), &info);
  bool regular = info == 0 && std::isfinite(largest);
  for (std::size_t i = 0; i < n && regular; ++i) {
    const double pivot = std::fabs(lu_[i * n + i]);
    regular = std::isfinite(pivot) && pivot > kSingularPivotRatio * largest;
    pivots_[i] = static_cast<int>(pivots[i]);
  }
  if (!regular) {
    throw NumericalError(what + " is singular");
  }
}

double LuFactor::logAbsDeterminant() const {
  double sum = 0.0;
  for (std::size_t i = 0; i < n_; ++i) {
    sum += std::log(std::fabs(lu_[i * n_ + i]));
  }
  return sum;
}

std::vector<double> LuFactor::solve(std::vector<double> b, std::size_t columns) const {
  assert(b.size() == n_ * columns && "n rows per column");
  if (n_ == 0 || columns == 0) {
    return b;
  }
  const char transposed = 'T';
  const lapack_int side = static_cast<lapack_int>(n_);
  const lapack_int right = static_cast<lapack_int>(columns);
  std::vector<lapack_int> pivots(pivots_.begin(), pivots_.end());
  lapack_int info = 0;
  LAPACK_dgetrs(&transposed, &side, &right, lu_.data(), &side, pivots.data(), b.data(), &side,
                &info);
  assert(info == 0 && "arguments LAPACK accepts");
  return b;
}

}  // namespace sylvara
