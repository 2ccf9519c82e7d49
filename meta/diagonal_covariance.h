#pragma once

#include <cstddef>
#include <vector>

#include "meta/factored_covariance.h"

namespace sylvara {

/// V = diag(variances): independent studies, O(n) memory, each product O(n·p²), X′V⁻¹X of a
/// group design diagonal.
class DiagonalCovariance final : public FactoredCovariance {
 public:
  /// Throws SingularCovariance (without a partner row) at the first entry that is not a
  /// positive finite number.
  explicit DiagonalCovariance(std::vector<double> variances);

  std::size_t size() const override { return variances_.size(); }
  double logDeterminant() const override { return logDeterminant_; }
  std::vector<double> crossProducts(const std::vector<double>& z, std::size_t p) const override;
  std::vector<double> solve(const std::vector<double>& z, std::size_t p) const override;
  DesignProducts designProducts(const std::vector<double>& z, std::size_t p,
                                const std::vector<std::size_t>& groupOf,
                                std::size_t m) const override;

 private:
  std::vector<double> variances_;
  double logDeterminant_ = 0.0;
};

}  // namespace sylvara
