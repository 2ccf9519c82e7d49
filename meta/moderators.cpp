#include "meta/moderators.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include "base/errors.h"
#include "meta/spd_factor.h"

namespace sylvara {

namespace {

// The design columns (k × p, column-major) that take part in a linear dependence: by
// Gram-Schmidt on the columns scaled to a largest entry of 1 (so that units of 1e300 or 1e-300
// neither overflow nor vanish), a column whose residual on the columns before it keeps less
// than 1e-6 of its norm is dependent, together with each earlier column that its combination
// uses. Empty for a design of full column rank.
std::vector<std::size_t> dependentColumns(const std::vector<double>& x, std::size_t k,
                                          std::size_t p) {
  std::vector<std::vector<double>> basis;  // orthonormal, one per independent column
  std::vector<std::size_t> basisColumn;
  std::vector<double> basisNorm;       // of the scaled column
  std::vector<std::vector<double>> r;  // R of the independent columns: column = Σ r[a][b] q_b
  std::vector<bool> involved(p, false);
  for (std::size_t j = 0; j < p; ++j) {
    std::vector<double> v(x.begin() + static_cast<long>(j * k),
                          x.begin() + static_cast<long>((j + 1) * k));
    double largest = 0.0;
    for (double e : v) {
      largest = std::max(largest, std::fabs(e));
    }
    for (double& e : v) {
      e /= largest;
    }
    double norm2 = 0.0;
    for (double e : v) {
      norm2 += e * e;
    }
    std::vector<double> coefficients(basis.size());
    for (int pass = 0; pass < 2; ++pass) {  // twice: classical Gram-Schmidt loses orthogonality
      for (std::size_t b = 0; b < basis.size(); ++b) {
        double dot = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
          dot += basis[b][i] * v[i];
        }
        coefficients[b] += dot;
        for (std::size_t i = 0; i < k; ++i) {
          v[i] -= dot * basis[b][i];
        }
      }
    }
    double residual2 = 0.0;
    for (double e : v) {
      residual2 += e * e;
    }
    if (residual2 > 1e-12 * norm2) {
      const double norm = std::sqrt(residual2);
      for (double& e : v) {
        e /= norm;
      }
      coefficients.push_back(norm);
      basis.push_back(std::move(v));
      basisColumn.push_back(j);
      basisNorm.push_back(std::sqrt(norm2));
      r.push_back(std::move(coefficients));
      continue;
    }
    // The column's combination of the earlier independent ones: solve R′a = coefficients
    // (R upper triangular, row b of column a is r[a][b]) from the last one back.
    const std::size_t n = basis.size();
    std::vector<double> a(n, 0.0);
    for (std::size_t b = n; b-- > 0;) {
      double rest = coefficients[b];
      for (std::size_t c = b + 1; c < n; ++c) {
        rest -= r[c][b] * a[c];
      }
      a[b] = rest / r[b][b];
    }
    involved[j] = true;
    for (std::size_t b = 0; b < n; ++b) {
      if (std::fabs(a[b]) * basisNorm[b] > 1e-6 * std::sqrt(norm2)) {
        involved[basisColumn[b]] = true;
      }
    }
  }
  std::vector<std::size_t> columns;
  for (std::size_t j = 0; j < p; ++j) {
    if (involved[j]) {
      columns.push_back(j);
    }
  }
  return columns;
}

}  // namespace

bool numericModeratorValue(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && errno == 0 && std::isfinite(value);
}

ModeratorDesign moderatorDesign(const std::vector<ModeratorColumn>& columns, std::size_t k) {
  ModeratorDesign design;
  design.rows = k;
  design.names.push_back("intercept");
  design.x.assign(k, 1.0);
  for (const ModeratorColumn& column : columns) {
    const bool numeric =
        !column.categorical &&
        std::all_of(column.values.begin(), column.values.end(), numericModeratorValue);
    ModeratorTerm term;
    term.name = column.name;
    term.first = design.columns();
    term.categorical = !numeric;
    if (numeric) {
      for (const std::string& v : column.values) {
        design.x.push_back(std::strtod(v.c_str(), nullptr));
      }
      const auto [low, high] =
          std::minmax_element(design.x.end() - static_cast<long>(k), design.x.end());
      if (*low == *high) {
        throw InputError("moderator \"" + column.name + "\" has the same value for every effect");
      }
      design.names.push_back(column.name);
      term.count = 1;
    } else {
      std::map<std::string, std::size_t> levels;
      for (const std::string& v : column.values) {
        levels.emplace(v, 0);
      }
      if (levels.size() < 2) {
        throw InputError("moderator \"" + column.name + "\" has the same value for every effect");
      }
      std::size_t index = 0;
      for (auto& level : levels) {
        level.second = index++;
      }
      const std::size_t first = design.x.size();
      design.x.resize(first + k * (levels.size() - 1), 0.0);
      for (std::size_t i = 0; i < k; ++i) {
        const std::size_t level = levels.at(column.values[i]);
        if (level > 0) {
          design.x[first + (level - 1) * k + i] = 1.0;
        }
      }
      for (const auto& level : levels) {
        if (level.second > 0) {
          design.names.push_back(column.name + "=" + level.first);
        }
      }
      term.count = levels.size() - 1;
    }
    design.terms.push_back(term);
  }
  if (k <= design.columns()) {
    throw InputError(std::to_string(k) + " effects and " + std::to_string(design.columns()) +
                     " fixed-effect coefficients (the intercept and " +
                     std::to_string(design.columns() - 1) +
                     " for the moderators) leave no residual degrees of freedom to estimate the "
                     "variances; give fewer moderators (or moderator levels) or more effects");
  }
  const std::vector<std::size_t> dependent = dependentColumns(design.x, k, design.columns());
  if (!dependent.empty()) {
    std::string names;
    for (std::size_t j : dependent) {
      names += (names.empty() ? "" : ", ") +
               (j == 0 ? std::string("the intercept") : "\"" + design.names[j] + "\"");
    }
    throw InputError("the design columns " + names +
                     " are linearly dependent (one is determined by the others), so their "
                     "coefficients cannot be estimated");
  }
  return design;
}

double waldStatistic(const std::vector<double>& beta, const std::vector<double>& covariance,
                     const std::vector<std::size_t>& subset) {
  const std::size_t p = beta.size();
  const std::size_t s = subset.size();
  std::vector<double> b(s);
  std::vector<double> c(s * s);
  for (std::size_t a = 0; a < s; ++a) {
    b[a] = beta[subset[a]];
    for (std::size_t d = 0; d < s; ++d) {
      c[a * s + d] = covariance[subset[a] * p + subset[d]];
    }
  }
  return SpdFactor(std::move(c), s, "the covariance of the moderators' coefficients")
      .quadraticForm(std::move(b));
}

}  // namespace sylvara
