#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sylvara {

/// A small square matrix A (n × n, row-major, not necessarily symmetric) factored once as
/// PA = LU by LAPACK's dgetrf, for a Woodbury core I + S·G whose S may be indefinite.
class LuFactor {
 public:
  /// Factors `a`. Throws NumericalError("<what> is singular") when a pivot is zero, not finite,
  /// or not above kSingularPivotRatio of A's largest entry in magnitude.
  LuFactor(std::vector<double> a, std::size_t n, const std::string& what);

  std::size_t size() const { return n_; }

  /// ln |det A| = Σ ln |Uᵢᵢ|.
  double logAbsDeterminant() const;

  /// A⁻¹b for the `columns` columns of b (n × columns, column-major), in the same layout.
  std::vector<double> solve(std::vector<double> b, std::size_t columns) const;

 private:
  std::vector<double> lu_;  // the factors of A′, column-major: those of A, row-major
  std::vector<int> pivots_;
  std::size_t n_;
};

}  // namespace sylvara
