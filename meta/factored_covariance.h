#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "base/errors.h"

namespace sylvara {

/// The engine's one seam: a covariance V (n × n, symmetric positive definite) factored once,
/// asked for ln det V and for the generalised cross-products Z′V⁻¹Z of any columns. Every
/// statistic (Q, estimates, likelihoods, REML objectives) is written above it and never knows
/// whether V is diagonal, dense or a tree. Rows are in the order the caller built V in.
class FactoredCovariance {
 public:
  virtual ~FactoredCovariance() = default;

  /// n, the number of rows of V.
  virtual std::size_t size() const = 0;

  /// ln det V.
  virtual double logDeterminant() const = 0;

  /// Z′V⁻¹Z, p × p, row-major and symmetric, for the p columns of `z` (n × p, column-major:
  /// column c is z[c·n .. (c + 1)·n)).
  virtual std::vector<double> crossProducts(const std::vector<double>& z, std::size_t p) const = 0;
};

/// Thrown by a factorisation that finds V singular or not positive definite. Row `row` is where
/// it breaks down; `otherRow` is the earlier row it is perfectly correlated with (equal rows of
/// a correlation), or kNoRow when there is none (a zero, negative or non-finite variance). The
/// engine words the user's notice from these rows; this text is for programmers.
class SingularCovariance : public NumericalError {
 public:
  static constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();

  SingularCovariance(std::size_t row, std::size_t otherRow, const std::string& what)
      : NumericalError(what), row_(row), otherRow_(otherRow) {}
  std::size_t row() const { return row_; }
  std::size_t otherRow() const { return otherRow_; }

 private:
  std::size_t row_;
  std::size_t otherRow_;
};

}  // namespace sylvara
