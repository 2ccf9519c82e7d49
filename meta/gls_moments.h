#pragma once

#include <cstddef>
#include <functional>
#include <optional>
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
  std::size_t n = 0;        // studies
  double lnDet = 0.0;       // ln det V
  double shift = 0.0;       // c
  double yWy = 0.0;         // (y − c1)′W(y − c1)
  double oneWy = 0.0;       // 1′W(y − c1)
  double oneWone = 0.0;     // 1′W1
  std::vector<double> xWy;  // X′W(y − c1), one entry per design column
  std::vector<double> xWx;  // X′WX, row-major m × m, or only its diagonal when xWxDiagonal
  bool xWxDiagonal = false;
  // Set by residualHeterogeneity: Q_T and Q_W as whitened norms of residuals, and μ̂ when the
  // residuals had to correct it. They replace the differences of moments above, which lose
  // every digit when one weight dwarfs the others.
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

/// 2⁻ᵉ with the largest |r| in [2ᵉ⁻¹, 2ᵉ), |e| at most 1000 (1 when r holds no finite non-zero
/// value): columns multiplied by it keep their squares and a pass's products in range wherever
/// the result is, and dividing it out again is exact.
double unitScale(const std::vector<double>& r);

/// What a covariance gives for the residual columns r_T = d − a·u and r_W = d − X·β (d = y − c1,
/// u the intercept column): r_T′Wr_T, u′Wr_T, r_W′Wr_W and X′Wr_W (empty without a design).
struct ResidualProducts {
  double total = 0.0;
  double interceptTotal = 0.0;
  double within = 0.0;
  std::vector<double> designWithin;
};

/// Whitens the columns r_T and r_W (n entries each; r_W empty when it is not wanted).
using ResidualWhitener = std::function<ResidualProducts(const std::vector<double>& rTotal,
                                                        const std::vector<double>& rWithin)>;

/// Writes X·β (n entries) for p coefficients β.
using DesignTimes =
    std::function<void(const std::vector<double>& beta, std::vector<double>& fitted)>;

/// Estimates a, β and the products of their residuals, when the source has them already (a pass
/// over the tree takes the residuals of rough estimates in the pass that gives the moments).
struct ResidualSeed {
  double a = 0.0;
  std::vector<double> beta;
  ResidualProducts products;
};

/// Sets m.residualTotal and m.residualWithin from residuals formed in plain arithmetic
/// (`d` = y − c1, `intercept` u) about the estimates of the moments, or of `seed`, and whitened
/// by the covariance already factored: Q = ‖L⁻¹r‖² − g′A⁻¹g with g = X′Wr, A = X′WX, the share
/// that the estimates still owe. While that share is more than half of ‖L⁻¹r‖² (an estimate off
/// by a rounding error that a huge weight magnifies, or a rough seed) the estimates are
/// corrected and the residuals whitened again, at most a few times; μ̂ is then refinedMean.
/// Leaves residualWithin unset when X′WX is singular (withinQ then throws), and moments that
/// are not finite as they are, for the caller's notice.
void residualHeterogeneity(GlsMoments& m, const std::vector<double>& d,
                           const std::vector<double>& intercept, const DesignTimes& design,
                           const ResidualWhitener& whiten, const ResidualSeed* seed = nullptr);

/// Moments under the covariance whose Cholesky factor L (row-major, leading dimension lda) is
/// given: the columns [y − c1 | intercept | X] are whitened by L once. `columns` holds the p design
/// columns one after another (column-major, n entries each); `firstNonzero` (may be empty) says
/// where each begins to be non-zero, which spares the solve the leading zeros of an indicator.
/// Q_T and Q_W come from whitened residuals (residualHeterogeneity), with the same factor.
GlsMoments whitenedMoments(const double* l, std::size_t n, std::size_t lda, double lnDet,
                           const std::vector<double>& y, double shift,
                           const std::vector<double>& intercept, const std::vector<double>& columns,
                           std::size_t p, const std::vector<std::size_t>& firstNonzero);

/// The columns Z = [y − c·1 | 1 | X] of a group design, row-major k × (m + 2): what a source
/// that computes Z′WZ itself (a pass over the tree) whitens; c = y[0], as a dense factor takes.
std::vector<double> designColumns(const std::vector<double>& y, const GroupDesign& design);

/// The moments held in Z′WZ for Z = designColumns(y, design): `product` is (m + 2) × (m + 2),
/// row-major; n, ln det V and the shift c = y[0] complete them (or the shift that a source's
/// own columns were formed about).
GlsMoments momentsFromCrossProducts(const std::vector<double>& product, std::size_t m,
                                    std::size_t n, double lnDet, double shift);

}  // namespace sylvara
