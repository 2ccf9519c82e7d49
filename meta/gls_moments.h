#pragma once

#include <cstddef>
#include <vector>

#include "meta/analysis_result.h"
#include "meta/group_design.h"

namespace sylvara {

/// The literal used for 2π in the log-likelihood (and in section C's information criterion).
constexpr double kLikelihoodTwoPi = 6.2831853;

/// The generalised least-squares cross-products Z′WZ of Z = [y − c·1 | 1 | X], W = V⁻¹, with
/// ln det V: every statistic of one covariance follows from them without touching V again.
/// The shift c only guards Q against cancellation: Q for a design whose columns span the
/// intercept does not depend on it. Independent studies take the weighted mean μ̂ itself, which
/// keeps Q's digits when the weights lie many orders of magnitude apart; a dense factor takes
/// the first effect. Both are of the data's scale and make Q exactly 0 when all effects are
/// equal (where the likelihood is undefined).
struct GlsMoments {
  std::size_t n = 0;     // studies
  double lnDet = 0.0;    // ln det V
  double shift = 0.0;    // c
  double yWy = 0.0;      // (y − c1)′W(y − c1)
  double oneWy = 0.0;    // 1′W(y − c1)
  double oneWone = 0.0;  // 1′W1
  std::vector<double> xWy;  // X′W(y − c1), one entry per design column
  std::vector<double> xWx;  // X′WX, row-major m × m, or only its diagonal when xWxDiagonal
  bool xWxDiagonal = false;

  std::size_t designColumns() const { return xWy.size(); }
  /// Q(y, V, 1) = (y − μ̂1)′W(y − μ̂1).
  double totalQ() const;
  /// Q(y, V, X) = y′Wy − (X′Wy)′(X′WX)⁻¹X′Wy. Throws NumericalError when X′WX is singular.
  double withinQ() const;
  /// Whether every cross-product and ln det V is a finite number (effect sizes or weights
  /// beyond the double range make them infinite or NaN).
  bool isFinite() const;
  /// μ̂ = (1′W1)⁻¹1′Wy.
  double mean() const;
  /// (y − μ·1)′W(y − μ·1) at a given μ.
  double residualAt(double mu) const;
  /// μ̂, σ² = (1′W1)⁻¹ and z² = μ̂²·1′W1.
  PooledEstimate pooled() const;
  /// Log-likelihood of the common-mean model at μ̂ and s² = Q_T/(n − 1).
  double logLikelihood() const;
};

/// −½(ln det V + n·ln(6.2831853·s²)) − Q/(2s²): the common-mean log-likelihood in log space.
/// Undefined (NaN) when s² = 0, as when all effects are equal or n = 1.
double logLikelihoodValue(double lnDet, std::size_t n, double q, double scale);

/// Moments under the covariance whose Cholesky factor L (row-major, leading dimension lda) is
/// given: the columns [y − c1 | intercept | X] are whitened by L once. `columns` holds the p design
/// columns one after another (column-major, n entries each); `firstNonzero` (may be empty) says
/// where each begins to be non-zero, which spares the solve the leading zeros of an indicator.
GlsMoments whitenedMoments(const double* l, std::size_t n, std::size_t lda, double lnDet,
                           const std::vector<double>& y, double shift,
                           const std::vector<double>& intercept,
                           const std::vector<double>& columns, std::size_t p,
                           const std::vector<std::size_t>& firstNonzero);

/// The columns Z = [y − c·1 | 1 | X] of a group design, row-major k × (m + 2): what a source
/// that computes Z′WZ itself (a pass over the tree) whitens; c = y[0], as a dense factor takes.
std::vector<double> designColumns(const std::vector<double>& y, const GroupDesign& design);

/// The moments held in Z′WZ for Z = designColumns(y, design): `product` is (m + 2) × (m + 2),
/// row-major; n, ln det V and the shift c = y[0] complete them.
GlsMoments momentsFromCrossProducts(const std::vector<double>& product, std::size_t m,
                                    std::size_t n, double lnDet, double shift);

}  // namespace sylvara
