#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"

namespace sylvara {

/// Z′V⁻¹Z for Z = [z | X], X the indicator columns of a group design, in blocks: what the
/// engine needs of a design without an m × m product beyond what the covariance implies (a
/// diagonal V makes X′V⁻¹X diagonal).
struct DesignProducts {
  std::vector<double> columns;  // z′V⁻¹z, p × p, row-major, symmetric
  std::vector<double> mixed;    // z′V⁻¹X, p × m, row-major: entry (c, g)
  std::vector<double> groups;   // X′V⁻¹X, m × m row-major, or its m diagonal entries
  bool groupsDiagonal = false;  // whether `groups` holds the diagonal only (the rest is 0)
};

/// The first derivatives of ln det V and of Z′V⁻¹Z in the variances σ²_l of a covariance linear
/// in them, V = Σ_l σ²_l·K_l + V₀ (V₀ constant): what a Newton-type fit of the variances needs.
struct LevelDerivatives {
  std::vector<double> logDet;  // ∂ ln det V/∂σ²_l = tr(V⁻¹K_l), one per level
  std::vector<double> sandwiches;  // Z′V⁻¹K_lV⁻¹Z = −∂(Z′V⁻¹Z)/∂σ²_l: level l's p × p at l·p²
  // V⁻¹Z (n × p, column-major) where the route had it on the way; empty otherwise.
  std::vector<double> solved;
};

/// The engine's one seam: a covariance V (n × n, symmetric positive definite) factored once,
/// asked for ln det V and for the generalised cross-products Z′V⁻¹Z of any columns. Every
/// statistic (Q, estimates, likelihoods, REML objectives) is written above it and never knows
/// whether V is diagonal, dense or a tree. Rows are in the order the caller built V in.
class FactoredCovariance {
 public:
  virtual ~FactoredCovariance() = default;

  /// n, the number of rows of V.
  virtual std::size_t size() const = 0;

  /// ln det V.
  virtual double logDeterminant() const = 0;

  /// Z′V⁻¹Z, p × p, row-major and symmetric, for the p columns of `z` (n × p, column-major:
  /// column c is z[c·n .. (c + 1)·n)).
  virtual std::vector<double> crossProducts(const std::vector<double>& z, std::size_t p) const = 0;

  /// V⁻¹z for the p columns of `z` (n × p, column-major), in the same layout. This default asks
  /// crossProducts for every row's unit column, O(n) products: a covariance that can solve
  /// directly overrides it.
  virtual std::vector<double> solve(const std::vector<double>& z, std::size_t p) const;

  /// The products of [z | X] for the m indicator columns X of `groupOf` (row r belongs to group
  /// groupOf[r] < m; every group has a row). This default forms X's columns and asks
  /// crossProducts; a covariance whose structure spares that work overrides it.
  virtual DesignProducts designProducts(const std::vector<double>& z, std::size_t p,
                                        const std::vector<std::size_t>& groupOf,
                                        std::size_t m) const;

  /// The derivatives in the variances of the family that built V, for the p columns of `z`
  /// (n × p, column-major), or nullopt when this covariance does not offer them (the default):
  /// a fit then searches without derivatives.
  virtual std::optional<LevelDerivatives> levelDerivatives(const std::vector<double>& z,
                                                           std::size_t p) const {
    (void)z;
    (void)p;
    return std::nullopt;
  }

  /// K_l·w for every level l of the family that built V (n × levels, column-major: level l's
  /// column at l·n), or nullopt when this covariance does not offer them (the default).
  virtual std::optional<std::vector<double>> levelProducts(const std::vector<double>& w) const {
    (void)w;
    return std::nullopt;
  }

  /// tr(W′K_lW) = Σ_j w_j′K_l w_j for every level l over the p columns of `w` (k × p,
  /// column-major), or nullopt when this covariance offers no level products. This default asks
  /// levelProducts a column at a time; a covariance that can sum over the columns in one pass
  /// overrides it.
  virtual std::optional<std::vector<double>> levelTraces(const std::vector<double>& w,
                                                         std::size_t p) const;
};

/// Thrown by a factorisation that finds V singular or not positive definite. Row `row` is where
/// it breaks down; `otherRow` is the earlier row it is perfectly correlated with (equal rows of
/// a correlation), or kNoRow when there is none (a zero, negative or non-finite variance, or a
/// row that depends on several before it). `correlation` is that pair's correlation (NaN
/// without a pair). The engine words the user's notice from these; this text is for programmers.
class SingularCovariance : public NumericalError {
 public:
  static constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();

  SingularCovariance(std::size_t row, std::size_t otherRow, double correlation,
                     const std::string& what)
      : NumericalError(what), row_(row), otherRow_(otherRow), correlation_(correlation) {}
  /// A pair of equal rows (correlation 1), or a row without a pair.
  SingularCovariance(std::size_t row, std::size_t otherRow, const std::string& what)
      : SingularCovariance(row, otherRow,
                           otherRow == kNoRow ? std::numeric_limits<double>::quiet_NaN() : 1.0,
                           what) {}
  std::size_t row() const { return row_; }
  std::size_t otherRow() const { return otherRow_; }
  double correlation() const { return correlation_; }

 private:
  std::size_t row_;
  std::size_t otherRow_;
  double correlation_;
};

/// A pivot of row i fails when its square (L_ii²) is not above this fraction of V_ii: a
/// Cholesky factorisation that runs to the end still meets pivots near 1e-16 of the diagonal on
/// an exactly singular matrix (sister tips on zero-length branches), so a small positive pivot
/// is no proof of positive definiteness.
constexpr double kSingularPivotRatio = 1.0e-12;

/// Whether a squared pivot d of a row with diagonal entry `diagonal` passes kSingularPivotRatio.
inline bool regularPivot(double d, double diagonal) {
  return d > kSingularPivotRatio * diagonal && std::isfinite(d);
}

}  // namespace sylvara
