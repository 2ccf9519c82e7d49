#pragma once

#include <cstddef>
#include <vector>

#include "meta/factored_covariance.h"

namespace sylvara {

/// A dense symmetric positive-definite covariance factored by LAPACK (dpotrf, OpenBLAS), with
/// products through dtrsm and dsyrk. One n × n buffer holds both the factor (lower triangle)
/// and V itself (strict upper triangle, with its diagonal saved), so that V + τ²I can be factored
/// again without a second n × n matrix.
class DenseCovariance final : public FactoredCovariance {
 public:
  /// Factors V + τ²I, V the row-major n × n `matrix`, of which the lower triangle (diagonal
  /// included) is read. `threads` is the BLAS thread count of its calls, as computePlan
  /// gives it (0: the count the process has). Throws
  /// SingularCovariance at the first row whose pivot fails (regularPivot), naming the earlier row
  /// most correlated with it when the two are perfectly correlated (|r| > 1 − 1e-6).
  explicit DenseCovariance(std::vector<double> matrix, double tau2 = 0.0, int threads = 0);

  /// Factors V + τ²I again, for the V given at construction; throws as the constructor.
  void refactor(double tau2);

  std::size_t size() const override { return n_; }
  double logDeterminant() const override { return logDeterminant_; }
  std::vector<double> crossProducts(const std::vector<double>& z, std::size_t p) const override;
  std::vector<double> solve(const std::vector<double>& z, std::size_t p) const override;

 private:
  // Factors the lower triangle, which holds V, with τ² on its diagonal.
  void factor(double tau2);
  void useThreads() const;

  std::vector<double> a_;
  std::size_t n_ = 0;
  std::vector<double> diagonal_;  // V's own diagonal, τ² not added
  int threads_ = 0;
  double logDeterminant_ = 0.0;
};

}  // namespace sylvara
