#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sylvara {

/// One moderator as the data give it: its name and every effect's value as written.
struct ModeratorColumn {
  std::string name;
  std::vector<std::string> values;  // one per effect, none missing
  bool categorical = false;         // forced categorical even when every value is a number
};

/// The design columns [first, first + count) that one moderator contributes.
struct ModeratorTerm {
  std::string name;
  std::size_t first = 0;
  std::size_t count = 0;
  bool categorical = false;
};

/// The fixed-effects design [1 | moderators] of k effects.
struct ModeratorDesign {
  std::size_t rows = 0;            // k
  std::vector<double> x;           // k × p, column-major, the intercept first
  std::vector<std::string> names;  // "intercept", then a column's name or "column=level"
  std::vector<ModeratorTerm> terms;
  std::size_t columns() const { return names.size(); }
};

/// Whether a moderator's text is a finite decimal number (what makes a column continuous).
bool numericModeratorValue(const std::string& text);

/// The design of the moderators: a column whose values are all numbers (and not forced
/// categorical) enters as itself; any other is coded against its first level in byte order,
/// one indicator column for each further level, named "column=level". Throws InputError naming
/// the column when it has a single value (it would repeat the intercept) and when the design
/// does not have full column rank (a moderator that another determines).
ModeratorDesign moderatorDesign(const std::vector<ModeratorColumn>& columns, std::size_t k);

/// The Wald statistic β_S′(Cov_SS)⁻¹β_S of the coefficients S of β̂ (p entries) with covariance
/// `covariance` (p × p row-major). Throws NumericalError when Cov_SS is singular.
double waldStatistic(const std::vector<double>& beta, const std::vector<double>& covariance,
                     const std::vector<std::size_t>& subset);

}  // namespace sylvara
