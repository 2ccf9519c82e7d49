#include "meta/covariance_source.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <sstream>

#include "base/errors.h"
#include "meta/cholesky.h"
#include "meta/linear_algebra.h"

namespace sylvara {

namespace {

// At most this many offending studies are named in one message.
constexpr std::size_t kNamedStudies = 5;

std::size_t squareSide(std::size_t elements) {
  const auto n = static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(elements))));
  assert(n * n == elements && "a square matrix");
  return n;
}

// Every study whose variance plus τ² is not a positive finite number, named in one message.
// The matrix name is built only for the message: a data set may hold a million groups.
template <typename MatrixName>
void checkDiagonal(const std::vector<std::size_t>* rows, const std::vector<double>& variances,
                   double tau2, const MatrixName& matrixName,
                   const std::vector<std::string>& names) {
  const std::size_t count = rows != nullptr ? rows->size() : variances.size();
  std::vector<std::string> faults;
  std::size_t faultCount = 0;
  for (std::size_t p = 0; p < count; ++p) {
    const std::size_t i = rows != nullptr ? (*rows)[p] : p;
    const double value = variances[i] + tau2;
    if (value > 0.0 && std::isfinite(value)) {
      continue;
    }
    if (++faultCount <= kNamedStudies) {
      faults.push_back(studyText(i, names) + " has sampling variance " + realText(variances[i]));
    }
  }
  if (faultCount == 0) {
    return;
  }
  std::string what = "the variance matrix (" + matrixName() + ") is not positive definite: ";
  for (std::size_t f = 0; f < faults.size(); ++f) {
    what += (f > 0 ? ", " : "") + faults[f];
  }
  if (faultCount > faults.size()) {
    what += " and " + std::to_string(faultCount - faults.size()) + " more";
  }
  what += "; sampling variances must be positive and finite (likely cause: a zero variance)";
  throw NumericalError(what);
}

template <typename MatrixName>
void checkFinite(const GlsMoments& m, const std::vector<std::size_t>* rows,
                 const std::vector<double>& y, const std::vector<double>& variances, double tau2,
                 const MatrixName& matrixName, const std::vector<std::string>& names) {
  if (m.isFinite()) {
    return;
  }
  const std::size_t count = rows != nullptr ? rows->size() : y.size();
  std::vector<double> rowY(count);
  std::vector<double> rowVariances(count);
  for (std::size_t r = 0; r < count; ++r) {
    const std::size_t i = rows != nullptr ? (*rows)[r] : r;
    rowY[r] = y[i];
    rowVariances[r] = variances[i] + tau2;
  }
  throwBeyondDoubleRange(matrixName(), rowY, rowVariances, rows, names);
}

// Q_T (and Q_W for a group design) as Σw·r² on residuals about the moments' estimates,
// corrected where a dominant weight leaves them a rounding step off: the differences of moments
// lose every digit once one weight dwarfs the rest. Row r is study rows[r] (r when null).
void diagonalResiduals(GlsMoments& m, const std::vector<std::size_t>* rows,
                       const std::vector<double>& y, const std::vector<double>& variances,
                       double tau2, const GroupDesign* design) {
  const std::size_t n = m.n;
  const auto study = [&](std::size_t r) { return rows != nullptr ? (*rows)[r] : r; };
  std::vector<double> w(n);
  std::vector<double> d(n);
  for (std::size_t r = 0; r < n; ++r) {
    w[r] = 1.0 / (variances[study(r)] + tau2);
    d[r] = y[study(r)] - m.shift;
  }
  const std::size_t p = m.designColumns();
  const auto times = [&](const std::vector<double>& beta, std::vector<double>& fitted) {
    for (std::size_t r = 0; r < n; ++r) {
      fitted[r] = beta[design->groupOf[study(r)]];
    }
  };
  const auto whiten = [&](const std::vector<double>& rTotal, const std::vector<double>& rWithin) {
    ResidualProducts products;
    for (std::size_t r = 0; r < n; ++r) {
      const double wr = w[r] * rTotal[r];
      products.total += wr * rTotal[r];
      products.interceptTotal += wr;
    }
    if (!rWithin.empty()) {
      products.designWithin.assign(p, 0.0);
      for (std::size_t r = 0; r < n; ++r) {
        const double wr = w[r] * rWithin[r];
        products.within += wr * rWithin[r];
        products.designWithin[design->groupOf[study(r)]] += wr;
      }
    }
    return products;
  };
  residualHeterogeneity(m, d, std::vector<double>(n, 1.0), times, whiten);
}

}  // namespace

DiagonalCovariance::DiagonalCovariance(std::vector<double> variances,
                                       std::vector<std::string> names, std::string section)
    : variances_(std::move(variances)), names_(std::move(names)), section_(std::move(section)) {}

GlsMoments DiagonalCovariance::wholeSample(const std::vector<double>& y, const GroupDesign& design,
                                           double tau2) {
  const std::size_t k = y.size();
  assert(k == variances_.size() && k == design.studyCount() && "parallel inputs");
  const auto matrixName = [&] { return section_ + ", all studies"; };
  checkDiagonal(nullptr, variances_, tau2, matrixName, names_);
  GlsMoments m;
  m.n = k;
  m.shift = weightedMean(y, variances_, tau2);
  m.xWxDiagonal = true;
  m.xWy.assign(design.groupCount(), 0.0);
  m.xWx.assign(design.groupCount(), 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    const double variance = variances_[i] + tau2;
    const double w = 1.0 / variance;
    const double d = y[i] - m.shift;
    const double wd = w * d;
    const std::size_t g = design.groupOf[i];
    m.yWy += wd * d;
    m.oneWy += wd;
    m.oneWone += w;
    m.xWy[g] += wd;
    m.xWx[g] += w;
    m.lnDet += std::log(variance);
  }
  diagonalResiduals(m, nullptr, y, variances_, tau2, &design);
  checkFinite(m, nullptr, y, variances_, tau2, matrixName, names_);
  return m;
}

GlsMoments DiagonalCovariance::group(const std::vector<double>& y, const GroupDesign& design,
                                     std::size_t j, double tau2) {
  const std::vector<std::size_t>& members = design.members[j];
  const auto matrixName = [&] { return section_ + ", group " + design.labels[j]; };
  checkDiagonal(&members, variances_, tau2, matrixName, names_);
  GlsMoments m;
  m.n = members.size();
  m.shift = weightedMean(y, variances_, tau2, &members);
  for (std::size_t i : members) {
    const double variance = variances_[i] + tau2;
    const double w = 1.0 / variance;
    const double d = y[i] - m.shift;
    m.yWy += w * d * d;
    m.oneWy += w * d;
    m.oneWone += w;
    m.lnDet += std::log(variance);
  }
  // A single study's Q is exactly 0 about its own effect; a million of them need no pass.
  if (m.n > 1) {
    diagonalResiduals(m, &members, y, variances_, tau2, nullptr);
  }
  checkFinite(m, &members, y, variances_, tau2, matrixName, names_);
  return m;
}

DenseCovariance::Factor::Factor(std::vector<double> matrix)
    : a_(std::move(matrix)), n_(squareSide(a_.size())) {}

void DenseCovariance::Factor::factor(double tau2, const std::string& matrixName,
                                     const std::vector<std::string>& names,
                                     const std::vector<std::size_t>* rows) {
  double* a = a_.data();
  const std::size_t n = n_;
  // The factor overwrites the lower triangle; the upper one keeps the matrix for the next τ².
  constexpr std::size_t kTile = 64;
  if (!kept_) {
    diagonal_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      diagonal_[i] = a[i * n + i];
    }
  }
  for (std::size_t ib = 0; ib < n; ib += kTile) {
    for (std::size_t jb = 0; jb <= ib; jb += kTile) {
      for (std::size_t i = ib; i < std::min(ib + kTile, n); ++i) {
        for (std::size_t j = jb; j < std::min(jb + kTile, i); ++j) {
          if (kept_) {
            a[i * n + j] = a[j * n + i];
          } else {
            a[j * n + i] = a[i * n + j];
          }
        }
      }
    }
  }
  kept_ = true;
  for (std::size_t i = 0; i < n; ++i) {
    a[i * n + i] = diagonal_[i] + tau2;
  }
  const std::size_t bad = choleskyLower(a, n, n);
  if (bad == n) {
    lnDet_ = logDeterminant(a, n, n);
    return;
  }
  const auto study = [&](std::size_t r) { return studyText(rows ? (*rows)[r] : r, names); };
  std::string what = "the covariance matrix (" + matrixName +
                     ") is singular or not positive definite at " + study(bad);
  const double own = diagonal_[bad] + tau2;
  if (!(own > 0.0) || !std::isfinite(own)) {
    what += ", whose variance is " + realText(own);
  } else {
    // The earlier study most correlated with this one usually is its zero-length sister.
    double best = 0.0;
    std::size_t partner = bad;
    for (std::size_t t = 0; t < bad; ++t) {
      const double other = diagonal_[t] + tau2;
      const double correlation = a[t * n + bad] / std::sqrt(own * other);
      if (std::fabs(correlation) > std::fabs(best)) {
        best = correlation;
        partner = t;
      }
    }
    if (partner != bad && std::fabs(best) > 0.999999) {
      what += ", which is perfectly correlated with " + study(partner) + " (correlation " +
              realText(best) + ")";
    } else {
      what += ", which depends linearly on the studies before it";
    }
  }
  what += "; likely causes: a zero variance, or tips joined by zero-length branches";
  throw NumericalError(what);
}

DenseCovariance::DenseCovariance(std::vector<double> whole, std::vector<std::vector<double>> groups,
                                 std::vector<std::string> names, std::string section)
    : whole_(std::move(whole)), names_(std::move(names)), section_(std::move(section)) {
  groups_.reserve(groups.size());
  for (std::vector<double>& g : groups) {
    groups_.emplace_back(std::move(g));
  }
}

DenseCovariance::DenseCovariance(const NEWMAT::Matrix& whole,
                                 const std::vector<NEWMAT::Matrix>& groups,
                                 std::vector<std::string> names, std::string section)
    : whole_(toRowMajor(whole)), names_(std::move(names)), section_(std::move(section)) {
  groups_.reserve(groups.size());
  for (const NEWMAT::Matrix& g : groups) {
    groups_.emplace_back(toRowMajor(g));
  }
}

GlsMoments DenseCovariance::moments(Factor& factor, const std::vector<double>& y, double tau2,
                                    const std::string& matrixName,
                                    const std::vector<std::size_t>* rows,
                                    const std::vector<double>& columns, std::size_t p,
                                    const std::vector<std::size_t>& first) {
  factor.factor(tau2, matrixName, names_, rows);
  const std::size_t n = factor.size();
  const std::vector<double> ones(n, 1.0);
  const GlsMoments m = whitenedMoments(factor.lower(), n, n, factor.lnDet(), y, n > 0 ? y[0] : 0.0,
                                       ones, columns, p, first);
  if (!m.isFinite()) {
    std::vector<double> variances(factor.diagonal());
    for (double& variance : variances) {
      variance += tau2;
    }
    throwBeyondDoubleRange(matrixName, y, variances, rows, names_);
  }
  return m;
}

GlsMoments DenseCovariance::wholeSample(const std::vector<double>& y, const GroupDesign& design,
                                        double tau2) {
  const std::size_t k = y.size();
  const std::size_t m = design.groupCount();
  assert(k == whole_.size() && k == design.studyCount() && "parallel inputs");
  std::vector<double> columns(k * m, 0.0);
  std::vector<std::size_t> first(m, 0);
  for (std::size_t j = 0; j < m; ++j) {
    first[j] = design.members[j].front();
    for (std::size_t i : design.members[j]) {
      columns[j * k + i] = 1.0;
    }
  }
  return moments(whole_, y, tau2, section_ + ", all studies", nullptr, columns, m, first);
}

GlsMoments DenseCovariance::group(const std::vector<double>& y, const GroupDesign& design,
                                  std::size_t j, double tau2) {
  assert(j < groups_.size() && "one matrix per group");
  const std::vector<std::size_t>& members = design.members[j];
  assert(groups_[j].size() == members.size() && "group matrix matches its members");
  std::vector<double> yj;
  yj.reserve(members.size());
  for (std::size_t i : members) {
    yj.push_back(y[i]);
  }
  return moments(groups_[j], yj, tau2, section_ + ", group " + design.labels[j], &members, {}, 0,
                 {});
}

// Effect sizes or weights beyond the double range make the cross-products infinite or NaN,
// which would reach the report as NaN statistics or as a chi-square error. The study named is
// the one whose term w·(y − ỹ)² (or weight w, for an effect near ỹ) is largest, ỹ the median
// effect, which a single outlying effect cannot move; the terms are compared as logarithms,
// since they themselves overflow. `y` and `variances` (τ² included) are in row order; row r is
// study rows[r] (r when `rows` is null).
void throwBeyondDoubleRange(const std::string& matrixName, const std::vector<double>& y,
                            const std::vector<double>& variances,
                            const std::vector<std::size_t>* rows,
                            const std::vector<std::string>& names) {
  std::vector<double> sorted = y;
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), middle, sorted.end());
  const double median = *middle;
  std::size_t worst = 0;
  double worstScore = -std::numeric_limits<double>::infinity();
  for (std::size_t r = 0; r < y.size(); ++r) {
    const double score =
        std::max(0.0, 2.0 * std::log(std::fabs(y[r] - median))) - std::log(variances[r]);
    if (score > worstScore) {
      worstScore = score;
      worst = r;
    }
  }
  throw NumericalError("the weighted sums of the effect sizes (" + matrixName +
                       ") exceed the range of double precision; the largest term is that of " +
                       studyText(rows != nullptr ? (*rows)[worst] : worst, names) +
                       ", effect size " + realText(y[worst]) + " with variance " +
                       realText(variances[worst]) + ": rescale the effect sizes and variances");
}

// μ̂ = Σw·y/Σw of the given rows (all when null), summed about the first row's effect so that
// Σw·y cannot overflow where the statistics are finite. About another point c, Q is the
// difference of (y − c1)′W(y − c1) and Σw·(μ̂ − c)², which cancel to nothing when one weight
// dwarfs the rest; about μ̂ itself Q keeps its digits far beyond any real spread of weights.
double weightedMean(const std::vector<double>& y, const std::vector<double>& variances, double tau2,
                    const std::vector<std::size_t>* rows) {
  const std::size_t count = rows != nullptr ? rows->size() : y.size();
  if (count == 0) {
    return 0.0;
  }
  const double first = y[rows != nullptr ? rows->front() : 0];
  double sumW = 0.0;
  double sumWd = 0.0;
  for (std::size_t r = 0; r < count; ++r) {
    const std::size_t i = rows != nullptr ? (*rows)[r] : r;
    const double w = 1.0 / (variances[i] + tau2);
    sumW += w;
    sumWd += w * (y[i] - first);
  }
  return first + sumWd / sumW;
}

std::string realText(double value) {
  std::ostringstream text;
  text.precision(10);
  text << value;
  return text.str();
}

std::string studyText(std::size_t row, const std::vector<std::string>& names) {
  std::ostringstream text;
  text << "study " << row + 1;
  if (row < names.size()) {
    text << " (" << names[row] << ")";
  }
  return text.str();
}

std::vector<std::vector<double>> groupBlocks(const std::vector<double>& whole,
                                             const GroupDesign& design) {
  const std::size_t k = design.studyCount();
  assert(whole.size() == k * k && "a k × k matrix");
  std::vector<std::vector<double>> blocks;
  blocks.reserve(design.groupCount());
  for (const std::vector<std::size_t>& members : design.members) {
    const std::size_t n = members.size();
    std::vector<double> block(n * n);
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = 0; q < n; ++q) {
        block[p * n + q] = whole[members[p] * k + members[q]];
      }
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

}  // namespace sylvara
