#include "meta/fixed_effects.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "meta/covariance_source.h"
#include "meta/gls_moments.h"
#include "meta/linear_algebra.h"

namespace sylvara {

namespace {

constexpr const char* kMatrixName = "supplied to the estimator";

bool isDiagonal(const NEWMAT::Matrix& V) {
  const std::size_t n = rowCount(V);
  const double* a = V.Store();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (i != j && a[i * n + j] != 0.0) {
        return false;
      }
    }
  }
  return true;
}

// Whether y may be shifted along 1 without changing Q: `one` is the intercept and the design
// is empty or spans it (all row sums equal and non-zero, as for a group indicator).
bool spansIntercept(const std::vector<double>& one, const NEWMAT::Matrix& D) {
  for (double value : one) {
    if (value != 1.0) {
      return false;
    }
  }
  const std::size_t n = rowCount(D);
  const std::size_t p = columnCount(D);
  if (p == 0) {
    return true;
  }
  const double* d = D.Store();
  double first = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      sum += d[i * p + j];
    }
    if (i == 0) {
      first = sum;
    }
    if (sum != first || sum == 0.0) {
      return false;
    }
  }
  return true;
}

}  // namespace

GlsMoments glsMoments(const NEWMAT::ColumnVector& y, const NEWMAT::Matrix& V,
                      const NEWMAT::Matrix& D, const NEWMAT::ColumnVector& one) {
  const std::size_t n = rowCount(y);
  const std::size_t p = columnCount(D);
  assert(rowCount(V) == n && columnCount(V) == n && rowCount(one) == n &&
         (p == 0 || rowCount(D) == n) && "matching dimensions");
  const std::vector<double> yv = toVector(y);
  const std::vector<double> ones = toVector(one);
  const double* d = D.Store();
  std::vector<double> columns(n * p);
  std::vector<std::size_t> first(p, n);
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      columns[j * n + i] = d[i * p + j];
      if (first[j] == n && d[i * p + j] != 0.0) {
        first[j] = i;
      }
    }
  }
  const bool shiftable = spansIntercept(ones, D);
  if (!isDiagonal(V)) {
    DenseCovariance::Factor factor(toRowMajor(V));
    factor.factor(0.0, kMatrixName, {});
    return whitenedMoments(factor.lower(), n, n, factor.lnDet(), yv,
                           shiftable && n > 0 ? yv[0] : 0.0, ones, columns, p, first);
  }
  // A diagonal V whitens by 1/√vᵢ: the same moments in O(k·p²) without a k × k factor.
  const double* a = V.Store();
  std::vector<double> variances(n);
  for (std::size_t i = 0; i < n; ++i) {
    variances[i] = a[i * n + i];
  }
  GroupDesign single;
  single.labels = {""};
  single.groupOf.assign(n, 0);
  DiagonalCovariance source(variances, {}, kMatrixName);
  // Validates the variances and gives ln det V and the weighted mean, the source's shift. Its
  // residual Q belong to its own design: the moments here start afresh.
  const GlsMoments whole = source.wholeSample(yv, single, 0.0);
  const double shift = shiftable ? whole.shift : 0.0;
  GlsMoments m;
  m.n = n;
  m.lnDet = whole.lnDet;
  m.shift = shift;
  m.xWy.assign(p, 0.0);
  m.xWx.assign(p * p, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 1.0 / variances[i];
    const double dy = yv[i] - shift;
    m.yWy += w * dy * dy;
    m.oneWy += w * ones[i] * dy;
    m.oneWone += w * ones[i] * ones[i];
    for (std::size_t j = 0; j < p; ++j) {
      const double dj = columns[j * n + i];
      if (dj == 0.0) {
        continue;
      }
      m.xWy[j] += w * dj * dy;
      for (std::size_t h = 0; h < p; ++h) {
        m.xWx[j * p + h] += w * dj * columns[h * n + i];
      }
    }
  }
  // As for the grouped sources: Q from Σw·r² on residuals, which keeps its digits when one
  // weight dwarfs the rest.
  std::vector<double> dy(n);
  for (std::size_t i = 0; i < n; ++i) {
    dy[i] = yv[i] - shift;
  }
  const auto times = [&](const std::vector<double>& beta, std::vector<double>& fitted) {
    std::fill(fitted.begin(), fitted.end(), 0.0);
    for (std::size_t j = 0; j < p; ++j) {
      for (std::size_t i = first[j]; i < n; ++i) {
        fitted[i] += columns[j * n + i] * beta[j];
      }
    }
  };
  const auto whiten = [&](const std::vector<double>& rTotal, const std::vector<double>& rWithin) {
    ResidualProducts products;
    for (std::size_t i = 0; i < n; ++i) {
      const double wr = rTotal[i] / variances[i];
      products.total += wr * rTotal[i];
      products.interceptTotal += wr * ones[i];
    }
    if (!rWithin.empty()) {
      products.designWithin.assign(p, 0.0);
      for (std::size_t i = 0; i < n; ++i) {
        const double wr = rWithin[i] / variances[i];
        products.within += wr * rWithin[i];
        for (std::size_t j = 0; j < p; ++j) {
          products.designWithin[j] += wr * columns[j * n + i];
        }
      }
    }
    return products;
  };
  residualHeterogeneity(m, dy, ones, times, whiten);
  return m;
}

double residualQ(const NEWMAT::ColumnVector& y, const NEWMAT::Matrix& V, const NEWMAT::Matrix& D) {
  return glsMoments(y, V, D, filledColumn(rowCount(y), 1.0)).withinQ();
}

PooledEstimate pooledEstimate(const NEWMAT::ColumnVector& y, const NEWMAT::Matrix& V,
                              const NEWMAT::ColumnVector& one) {
  return glsMoments(y, V, zeroMatrix(rowCount(y), 0), one).pooled();
}

double glsMean(const NEWMAT::ColumnVector& y, const NEWMAT::Matrix& V) {
  return glsMoments(y, V, zeroMatrix(rowCount(y), 0), filledColumn(rowCount(y), 1.0)).mean();
}

double scaleEstimate(const NEWMAT::ColumnVector& y, const NEWMAT::Matrix& V, double mean) {
  const GlsMoments m = glsMoments(y, V, zeroMatrix(rowCount(y), 0), filledColumn(rowCount(y), 1.0));
  return (1.0 / (static_cast<double>(m.n) - 1.0)) * m.residualAt(mean);
}

double logLikelihoodAt(const NEWMAT::ColumnVector& y, const NEWMAT::Matrix& V, double mean,
                       double scale) {
  const GlsMoments m = glsMoments(y, V, zeroMatrix(rowCount(y), 0), filledColumn(rowCount(y), 1.0));
  return logLikelihoodValue(m.lnDet, m.n, m.residualAt(mean), scale);
}

double logLikelihood(const NEWMAT::ColumnVector& y, const NEWMAT::Matrix& V) {
  const GlsMoments m = glsMoments(y, V, zeroMatrix(rowCount(y), 0), filledColumn(rowCount(y), 1.0));
  const double mean = m.mean();
  const double q = m.residualAt(mean);
  return logLikelihoodValue(m.lnDet, m.n, q, (1.0 / (static_cast<double>(m.n) - 1.0)) * q);
}

}  // namespace sylvara
