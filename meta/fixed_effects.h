#pragma once

#include <newmat/newmat.h>

#include "meta/analysis_result.h"
#include "meta/gls_moments.h"

namespace sylvara {

// The fixed-effects formulas for any symmetric positive-definite covariance V (W = V⁻¹), on
// matrix-library arguments. Each call factors V once (a diagonal V costs O(k)); none forms V⁻¹.
// A singular V throws NumericalError, as does a design D whose D′WD is singular.

/// The moments of [y | one | D] under V, from which every formula below follows. y is shifted
/// by its first entry when that leaves Q unchanged (`one` all ones, D empty or spanning it).
GlsMoments glsMoments(const NEWMAT::ColumnVector& y, const NEWMAT::Matrix& V,
                      const NEWMAT::Matrix& D, const NEWMAT::ColumnVector& one);

/// Q(y, V, D) = y′(W − WD(D′WD)⁻¹D′W)y.
double residualQ(const NEWMAT::ColumnVector& y, const NEWMAT::Matrix& V, const NEWMAT::Matrix& D);

/// μ̂ = (1′W1)⁻¹1′Wy, σ² = (1′W1)⁻¹, z² = μ̂²/σ², with `one` as the column 1.
PooledEstimate pooledEstimate(const NEWMAT::ColumnVector& y, const NEWMAT::Matrix& V,
                              const NEWMAT::ColumnVector& one);

/// μ = (1′W1)⁻¹1′Wy.
double glsMean(const NEWMAT::ColumnVector& y, const NEWMAT::Matrix& V);

/// s² = Q/(n − 1) with Q = (y − μ1)′W(y − μ1).
double scaleEstimate(const NEWMAT::ColumnVector& y, const NEWMAT::Matrix& V, double mean);

/// −½(ln det V + n·ln(6.2831853·s²)) − Q/(2s²) with Q at the given mean; NaN when s² = 0.
double logLikelihoodAt(const NEWMAT::ColumnVector& y, const NEWMAT::Matrix& V, double mean,
                       double scale);

/// The common-mean log-likelihood at μ = glsMean and s² = scaleEstimate, from one factor of V.
double logLikelihood(const NEWMAT::ColumnVector& y, const NEWMAT::Matrix& V);

}  // namespace sylvara
