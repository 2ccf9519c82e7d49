#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "meta/factored_covariance.h"

namespace sylvara {

/// The covariances V(σ²) of one model, indexed by the variances of its levels: what a fit of
/// variance components asks for at each trial point. The family knows how V is built and
/// factored (a tree, a dense matrix, a low-rank correction); the fit above it knows only the
/// seam's figures.
class CovarianceFamily {
 public:
  virtual ~CovarianceFamily() = default;

  /// k, the number of rows of every V.
  virtual std::size_t size() const = 0;

  /// The number of variances σ².
  virtual std::size_t levelCount() const = 0;

  /// V at `sigma2` (levelCount() values, each finite and ≥ 0), factored. Throws
  /// SingularCovariance or NumericalError when V is not positive definite.
  virtual std::unique_ptr<FactoredCovariance> factor(const std::vector<double>& sigma2) const = 0;

  /// Whether every factor answers levelDerivatives and levelProducts (false by default).
  virtual bool offersLevelDerivatives() const { return false; }
};

}  // namespace sylvara
