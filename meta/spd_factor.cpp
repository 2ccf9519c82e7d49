#include "meta/spd_factor.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "base/errors.h"
#include "meta/cholesky.h"

namespace sylvara {

SpdFactor::SpdFactor(std::vector<double> a, std::size_t n, const std::string& what)
    : l_(std::move(a)), n_(n) {
  assert(l_.size() == n * n && "an n × n matrix");
  if (choleskyLower(l_.data(), n_, n_) != n_) {
    throw NumericalError(what + " is singular or not positive definite");
  }
}

double SpdFactor::logDeterminant() const { return sylvara::logDeterminant(l_.data(), n_, n_); }

std::vector<double> SpdFactor::solve(std::vector<double> b) const {
  assert(b.size() == n_ && "one entry per row");
  solveLower(l_.data(), n_, n_, b.data(), n_, 1);
  solveLowerTransposed(l_.data(), n_, n_, b.data());
  return b;
}

std::vector<double> SpdFactor::whiten(std::vector<double> b) const {
  assert(b.size() == n_ && "one entry per row");
  solveLower(l_.data(), n_, n_, b.data(), n_, 1);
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

}  // namespace sylvara
