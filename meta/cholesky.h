#pragma once

#include <cstddef>

namespace sylvara {

/// A pivot d of row i fails when d is not above this fraction of the row's diagonal entry:
/// a Cholesky that runs to the end still meets pivots near 1e-16 of the diagonal on an exactly
/// singular matrix (sister tips on zero-length branches), so a small positive pivot is no proof
/// of positive definiteness.
constexpr double kSingularPivotRatio = 1.0e-12;

/// Which inner-product kernel the factorisation uses: the widest the processor runs, or the
/// portable one (the same arithmetic up to rounding; selectable so that both are tested).
enum class CholeskyKernel { kFastest, kPortable };

/// Factors V = LL′ in place. `a` is a row-major n×n array with leading dimension `lda`; only its
/// lower triangle (diagonal included) is read, and it is overwritten by L. The strict upper
/// triangle is neither read nor written. Returns n on success, or the 0-based row whose pivot
/// failed (not positive, not a number, or below kSingularPivotRatio of its diagonal entry);
/// rows from that one on are then left partly updated.
std::size_t choleskyLower(double* a, std::size_t n, std::size_t lda,
                          CholeskyKernel kernel = CholeskyKernel::kFastest);

/// ln det V = 2 Σ ln Lᵢᵢ of a factor made by choleskyLower.
double logDeterminant(const double* l, std::size_t n, std::size_t lda);

/// Solves L z = b in place for `count` right-hand sides. Right-hand side c occupies
/// b[c·ldb .. c·ldb + n) and is zero before row first[c] (first may be null: all zero-based).
void solveLower(const double* l, std::size_t n, std::size_t lda, double* b, std::size_t ldb,
                std::size_t count, const std::size_t* first = nullptr);

/// Solves L′ z = b in place for one right-hand side of n entries.
void solveLowerTransposed(const double* l, std::size_t n, std::size_t lda, double* b);

}  // namespace sylvara
