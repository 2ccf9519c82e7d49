#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sylvara {

/// A small symmetric positive-definite matrix A (n × n, row-major) factored once as LL′, for
/// the p × p and q × q systems above the seam: X′V⁻¹X, a Wald contrast, a Woodbury core.
class SpdFactor {
 public:
  /// Factors `a`, whose lower triangle is read. Throws NumericalError("<what> is singular or not
  /// positive definite") when a pivot fails (see kSingularPivotRatio).
  SpdFactor(std::vector<double> a, std::size_t n, const std::string& what);

  std::size_t size() const { return n_; }

  /// ln det A = 2 Σ ln Lᵢᵢ.
  double logDeterminant() const;

  /// A⁻¹b.
  std::vector<double> solve(std::vector<double> b) const;

  /// L⁻¹b, whose squared norm is b′A⁻¹b.
  std::vector<double> whiten(std::vector<double> b) const;

  /// b′A⁻¹b = ‖L⁻¹b‖², never negative.
  double quadraticForm(std::vector<double> b) const;

  /// A⁻¹, n × n row-major and exactly symmetric.
  std::vector<double> inverse() const;

  /// inverse() to rounding, by LAPACK's dpotri on a copy of the factor: about n³/3
  /// multiply-adds in blocks, for a large A.
  std::vector<double> largeInverse() const;

 private:
  std::vector<double> l_;
  std::size_t n_;
};

}  // namespace sylvara
