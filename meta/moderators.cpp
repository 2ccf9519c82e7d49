#include "meta/moderators.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include "base/errors.h"
#include "meta/likelihood.h"
#include "meta/spd_factor.h"

namespace sylvara {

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
  // logDetCrossProduct reads the design after a first column (y's place): give it one.
  std::vector<double> yx(k, 0.0);
  yx.insert(yx.end(), design.x.begin(), design.x.end());
  try {
    logDetCrossProduct(yx, k, design.columns());
  } catch (const NumericalError&) {
    std::string names;
    for (const ModeratorColumn& column : columns) {
      names += (names.empty() ? "\"" : ", \"") + column.name + "\"";
    }
    throw InputError("the moderators " + names +
                     " are linearly dependent (one is determined by the others and the "
                     "intercept), so their coefficients cannot be estimated");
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
