#include "meta/gls_moments.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "meta/cholesky.h"
#include "meta/numerical_error.h"

namespace sylvara {

namespace {

double dotRange(const double* x, const double* y, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += x[i] * y[i];
  }
  return sum;
}

}  // namespace

// b²/a is written b·(b/a): b/a is a mean deviation of the data's scale, while b² overflows once a
// weight passes about 1e154 (a variance below 1e-154), although Q itself is an ordinary number.
double GlsMoments::totalQ() const { return yWy - oneWy * (oneWy / oneWone); }

double GlsMoments::withinQ() const {
  const std::size_t m = designColumns();
  if (xWxDiagonal) {
    double fitted = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      fitted += xWy[j] * (xWy[j] / xWx[j]);
    }
    return yWy - fitted;
  }
  // b′A⁻¹b = ‖L⁻¹b‖² with A = LL′, the m × m Cholesky of X′WX.
  std::vector<double> a = xWx;
  if (choleskyLower(a.data(), m, m) != m) {
    throw NumericalError(
        "the design matrix of the grouped model is singular (X'WX cannot be inverted): a group "
        "column is empty or repeats another");
  }
  std::vector<double> b = xWy;
  solveLower(a.data(), m, m, b.data(), m, 1);
  return yWy - dotRange(b.data(), b.data(), m);
}

bool GlsMoments::isFinite() const {
  const auto finite = [](double value) { return std::isfinite(value); };
  return std::isfinite(lnDet) && std::isfinite(yWy) && std::isfinite(oneWy) &&
         std::isfinite(oneWone) && std::all_of(xWy.begin(), xWy.end(), finite) &&
         std::all_of(xWx.begin(), xWx.end(), finite);
}

double GlsMoments::mean() const { return shift + oneWy / oneWone; }

double GlsMoments::residualAt(double mu) const {
  const double d = mu - shift;
  return yWy - 2.0 * d * oneWy + d * d * oneWone;
}

PooledEstimate GlsMoments::pooled() const {
  PooledEstimate estimate;
  estimate.mean = mean();
  estimate.variance = 1.0 / oneWone;
  estimate.zSquared = estimate.mean * oneWone * estimate.mean;
  return estimate;
}

double GlsMoments::logLikelihood() const {
  const double q = totalQ();
  const double scale = (1.0 / (static_cast<double>(n) - 1.0)) * q;
  return logLikelihoodValue(lnDet, n, q, scale);
}

double logLikelihoodValue(double lnDet, std::size_t n, double q, double scale) {
  // ln of det(V)^(−½)·(6.2831853·s²)^(−n/2)·exp(−Q/(2s²)), taken term by term: the product
  // itself leaves the double range for a few hundred studies.
  const double count = static_cast<double>(n);
  return -0.5 * (lnDet + count * std::log(kLikelihoodTwoPi * scale)) - q / (2.0 * scale);
}

GlsMoments whitenedMoments(const double* l, std::size_t n, std::size_t lda, double lnDet,
                           const std::vector<double>& y, double shift,
                           const std::vector<double>& intercept,
                           const std::vector<double>& columns, std::size_t p,
                           const std::vector<std::size_t>& firstNonzero) {
  assert(y.size() == n && intercept.size() == n && columns.size() == n * p && "matching sizes");
  const std::size_t count = p + 2;
  std::vector<double> z(n * count);
  for (std::size_t i = 0; i < n; ++i) {
    z[i] = y[i] - shift;
    z[n + i] = intercept[i];
  }
  std::copy(columns.begin(), columns.end(), z.begin() + static_cast<std::ptrdiff_t>(2 * n));
  std::vector<std::size_t> first(count, 0);
  if (!firstNonzero.empty()) {
    assert(firstNonzero.size() == p && "one start per design column");
    std::copy(firstNonzero.begin(), firstNonzero.end(), first.begin() + 2);
  }
  solveLower(l, n, lda, z.data(), n, count, first.data());

  const double* zy = z.data();
  const double* zone = z.data() + n;
  GlsMoments m;
  m.n = n;
  m.lnDet = lnDet;
  m.shift = shift;
  m.yWy = dotRange(zy, zy, n);
  m.oneWy = dotRange(zone, zy, n);
  m.oneWone = dotRange(zone, zone, n);
  m.xWy.resize(p);
  m.xWx.resize(p * p);
  for (std::size_t j = 0; j < p; ++j) {
    const double* zj = z.data() + (2 + j) * n;
    m.xWy[j] = dotRange(zj, zy, n);
    for (std::size_t h = 0; h <= j; ++h) {
      const double* zh = z.data() + (2 + h) * n;
      // Both whitened columns vanish before the later of their starts.
      const std::size_t start = std::max(first[2 + j], first[2 + h]);
      const double value = dotRange(zj + start, zh + start, n - start);
      m.xWx[j * p + h] = value;
      m.xWx[h * p + j] = value;
    }
  }
  return m;
}

std::vector<double> designColumns(const std::vector<double>& y, const GroupDesign& design) {
  const std::size_t k = y.size();
  const std::size_t width = design.groupCount() + 2;
  assert(design.studyCount() == k && "parallel inputs");
  const double shift = k > 0 ? y[0] : 0.0;
  std::vector<double> z(k * width, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    z[i * width] = y[i] - shift;
    z[i * width + 1] = 1.0;
    z[i * width + 2 + design.groupOf[i]] = 1.0;
  }
  return z;
}

GlsMoments momentsFromCrossProducts(const std::vector<double>& product, std::size_t m,
                                    std::size_t n, double lnDet, double shift) {
  const std::size_t width = m + 2;
  assert(product.size() == width * width && "(m + 2) × (m + 2) cross-products");
  GlsMoments moments;
  moments.n = n;
  moments.lnDet = lnDet;
  moments.shift = shift;
  moments.yWy = product[0];
  moments.oneWy = product[width];
  moments.oneWone = product[width + 1];
  moments.xWy.resize(m);
  moments.xWx.resize(m * m);
  for (std::size_t j = 0; j < m; ++j) {
    moments.xWy[j] = product[(2 + j) * width];
    for (std::size_t h = 0; h < m; ++h) {
      moments.xWx[j * m + h] = product[(2 + j) * width + 2 + h];
    }
  }
  return moments;
}

}  // namespace sylvara
