#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "meta/analysis_result.h"
#include "meta/factored_covariance.h"

namespace sylvara {

/// The generalised least-squares cross-products Z′WZ of Z = [y − c·1 | 1 | X], W = V⁻¹, with
/// ln det V: every statistic of one covariance follows from them without touching V again.
/// The shift c, the weighted mean of y under V's diagonal, guards Q against cancellation: Q for
/// a design whose columns span the intercept does not depend on it, and about that mean it keeps
/// its digits when the weights lie many orders of magnitude apart; Q is exactly 0 when all
/// effects are equal (where the likelihood is undefined).
struct GlsMoments {
  std::size_t n = 0;        // studies
  double lnDet = 0.0;       // ln det V
  double shift = 0.0;       // c
  double yWy = 0.0;         // (y − c1)′W(y − c1)
  double oneWy = 0.0;       // 1′W(y − c1)
  double oneWone = 0.0;     // 1′W1
  std::vector<double> xWy;  // X′W(y − c1), one entry per design column
  std::vector<double> xWx;  // X′WX, row-major m × m, or only its diagonal when xWxDiagonal
  bool xWxDiagonal = false;
  // Q_T and Q_W as whitened norms of residuals, and μ̂ when the residuals had to correct it.
  // They replace the differences of moments above, which lose every digit when one weight
  // dwarfs the others.
  std::optional<double> residualTotal;
  std::optional<double> residualWithin;
  std::optional<double> refinedMean;

  std::size_t designColumns() const { return xWy.size(); }
  /// Q(y, V, 1) = (y − μ̂1)′W(y − μ̂1): residualTotal when set, else from the moments.
  double totalQ() const;
  /// Q(y, V, X) = y′Wy − (X′Wy)′(X′WX)⁻¹X′Wy: residualWithin when set, else from the moments.
  /// Throws NumericalError when X′WX is singular.
  double withinQ() const;
  /// Whether every cross-product, residual Q and ln det V is a finite number (effect sizes or
  /// weights beyond the double range make them infinite or NaN).
  bool isFinite() const;
  /// μ̂ = (1′W1)⁻¹1′Wy (refinedMean when set).
  double mean() const;
  /// μ̂, σ² = (1′W1)⁻¹ and z² = μ̂²·1′W1.
  PooledEstimate pooled() const;
  /// Log-likelihood of the common-mean model at μ̂ and s² = Q_T/(n − 1).
  double logLikelihood() const;
};

/// −½(ln det V + n·ln(6.2831853·s²)) − Q/(2s²): the common-mean log-likelihood in log space.
/// Undefined (NaN) when s² = 0, as when all effects are equal or n = 1.
double logLikelihoodValue(double lnDet, std::size_t n, double q, double scale);

/// 2⁻ᵉ with the largest |r| in [2ᵉ⁻¹, 2ᵉ), |e| at most 1000 (1 when r holds no finite non-zero
/// value): columns multiplied by it keep their squares and a pass's products in range wherever
/// the result is, and dividing it out again is exact.
double unitScale(const std::vector<double>& r);

/// The moments of y under the factored covariance V (rows in V's order) for the group design
/// whose row r lies in group groupOf[r] < m, or for the intercept alone (groupOf null, m = 0),
/// with Q_T and Q_W from residuals. `diagonal` is V's diagonal: its weights give the shift and
/// rough group means, about which one request for products gives both the moments and the
/// residual Q; only when a weight dwarfs the rest do a few more follow (each Q is then
/// ‖L⁻¹r‖² − g′A⁻¹g with g = X′Wr, A = X′WX, and the estimates are corrected while that share is
/// more than half of ‖L⁻¹r‖²). Errors of the covariance propagate; moments beyond the double
/// range come back with isFinite() false, for the caller's notice.
GlsMoments glsMoments(const FactoredCovariance& v, const std::vector<double>& y,
                      const std::vector<double>& diagonal, const std::vector<std::size_t>* groupOf,
                      std::size_t m);

}  // namespace sylvara
