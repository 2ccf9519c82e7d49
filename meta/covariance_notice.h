#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "meta/factored_covariance.h"

namespace sylvara {

/// "study <study + 1>", followed by " (<name>)" when `names` has one for it: how every notice of
/// the engine words a study, whichever route computed the covariance.
std::string studyText(std::size_t study, const std::vector<std::string>& names);

/// A real number as the covariance notices quote it (10 significant digits).
std::string realText(double value);

/// The rows of one covariance, as its notices name them: the matrix ("section B, group 3") and
/// the study of each row. The name is built only for a notice: a data set may hold a million
/// groups.
struct CovarianceRows {
  const std::string* section = nullptr;               // "section B"
  const std::string* group = nullptr;                 // the group's label; null: all studies
  const std::vector<std::size_t>* studies = nullptr;  // study of row r; null: study r
  const std::vector<std::string>* names = nullptr;    // the studies' names (null: none)

  std::string matrixName() const;
  std::size_t study(std::size_t row) const { return studies != nullptr ? (*studies)[row] : row; }
  std::string text(std::size_t row) const;
};

/// Throws the NumericalError that names every row (at most five, and how many more) whose
/// variance plus τ² is not a positive finite number; returns when there is none. `variances`
/// are the rows' own, τ² not added.
void checkVariances(const std::vector<double>& variances, double tau2, const CovarianceRows& rows);

/// Throws the NumericalError for a factorisation that failed at e.row(): that study, and the one
/// it is perfectly correlated with, or its variance when that is not a positive finite number.
/// `diagonal` is V's diagonal in row order.
[[noreturn]] void throwSingular(const SingularCovariance& e, const std::vector<double>& diagonal,
                                const CovarianceRows& rows);

/// Throws the NumericalError for cross-products beyond the double range. It names the studies
/// whose own term w·y² = y²/V_ii (compared as logarithms, since it overflows) is beyond the
/// range a sum of n of them can hold, or else the one with the largest term. `y` and `diagonal`
/// are in row order.
[[noreturn]] void throwBeyondDoubleRange(const std::vector<double>& y,
                                         const std::vector<double>& diagonal,
                                         const CovarianceRows& rows);

}  // namespace sylvara
