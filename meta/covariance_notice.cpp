#include "meta/covariance_notice.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "base/errors.h"

namespace sylvara {

namespace {

// At most this many offending studies are named in one message.
constexpr std::size_t kNamedStudies = 5;

// "a", "a and b", "a, b and c", "a, b, c, d, e and 3 more".
std::string listed(const std::vector<std::string>& items, std::size_t total) {
  std::string text;
  const std::size_t more = total - items.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const bool last = i + 1 == items.size() && more == 0;
    text += (i == 0 ? "" : last ? " and " : ", ") + items[i];
  }
  if (more > 0) {
    text += " and " + std::to_string(more) + " more";
  }
  return text;
}

}  // namespace

std::string studyText(std::size_t study, const std::vector<std::string>& names) {
  std::ostringstream text;
  text << "study " << study + 1;
  if (study < names.size()) {
    text << " (" << names[study] << ")";
  }
  return text.str();
}

std::string realText(double value) {
  std::ostringstream text;
  text.precision(10);
  text << value;
  return text.str();
}

std::string CovarianceRows::matrixName() const {
  return *section + (group != nullptr ? ", group " + *group : std::string(", all studies"));
}

std::string CovarianceRows::text(std::size_t row) const {
  static const std::vector<std::string> kNone;
  return studyText(study(row), names != nullptr ? *names : kNone);
}

void checkVariances(const std::vector<double>& variances, double tau2, const CovarianceRows& rows) {
  std::vector<std::string> faults;
  std::size_t faultCount = 0;
  for (std::size_t r = 0; r < variances.size(); ++r) {
    const double value = variances[r] + tau2;
    if (value > 0.0 && std::isfinite(value)) {
      continue;
    }
    if (++faultCount <= kNamedStudies) {
      faults.push_back(rows.text(r) + " has sampling variance " + realText(variances[r]));
    }
  }
  if (faultCount == 0) {
    return;
  }
  std::string what = "the covariance matrix (" + rows.matrixName() + ") is not positive definite: ";
  for (std::size_t f = 0; f < faults.size(); ++f) {
    what += (f > 0 ? ", " : "") + faults[f];
  }
  if (faultCount > faults.size()) {
    what += " and " + std::to_string(faultCount - faults.size()) + " more";
  }
  what += "; sampling variances must be positive and finite (likely cause: a zero variance)";
  throw NumericalError(what);
}

void throwSingular(const SingularCovariance& e, const std::vector<double>& diagonal,
                   const CovarianceRows& rows) {
  const std::size_t bad = e.row();
  std::string what = "the covariance matrix (" + rows.matrixName() +
                     ") is singular or not positive definite at " + rows.text(bad);
  const double own = bad < diagonal.size() ? diagonal[bad] : 0.0;
  if (!(own > 0.0) || !std::isfinite(own)) {
    what += ", whose variance is " + realText(own);
  } else if (e.otherRow() != SingularCovariance::kNoRow) {
    what += ", which is perfectly correlated with " + rows.text(e.otherRow()) + " (correlation " +
            realText(e.correlation()) + ")";
  } else {
    what += ", which depends linearly on the studies before it";
  }
  what += "; likely causes: a zero variance, or tips joined by zero-length branches";
  throw NumericalError(what);
}

// Effect sizes or weights beyond the double range make the cross-products infinite or NaN,
// which would reach the report as NaN statistics or as a chi-square error. A term w·y² about 0
// (w a weight, y an effect) is beyond every real spread of effect sizes once it exceeds what n of
// them can sum to: those studies are the cause, whatever the others are. The terms are compared
// as logarithms, max(0, 2·ln|y|) − ln V_ii, so that a weight beyond the range counts even for
// an effect of 0.
void throwBeyondDoubleRange(const std::vector<double>& y, const std::vector<double>& diagonal,
                            const CovarianceRows& rows) {
  const std::size_t n = y.size();
  const double limit = std::log(std::numeric_limits<double>::max()) -
                       std::log(static_cast<double>(std::max<std::size_t>(n, 1)));
  std::vector<double> score(n);
  std::size_t worst = 0;
  for (std::size_t r = 0; r < n; ++r) {
    score[r] = std::max(0.0, 2.0 * std::log(std::fabs(y[r]))) - std::log(diagonal[r]);
    if (score[r] > score[worst] || std::isnan(score[worst])) {
      worst = r;
    }
  }
  std::vector<std::size_t> causes;
  for (std::size_t r = 0; r < n; ++r) {
    if (score[r] > limit) {
      causes.push_back(r);
    }
  }
  if (causes.empty() && n > 0) {
    causes.push_back(worst);
  }
  std::vector<std::string> items;
  for (std::size_t c = 0; c < causes.size() && c < kNamedStudies; ++c) {
    const std::size_t r = causes[c];
    items.push_back(rows.text(r) + ", effect size " + realText(y[r]) + " with variance " +
                    realText(diagonal[r]));
  }
  throw NumericalError(
      "the weighted sums of the effect sizes (" + rows.matrixName() +
      ") exceed the range of double precision; " +
      (causes.size() == 1 ? "the largest term is that of " : "the largest terms are those of ") +
      listed(items, causes.size()) + ": rescale the effect sizes and variances");
}

}  // namespace sylvara
