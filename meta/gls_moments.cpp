#include "meta/gls_moments.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "base/errors.h"
#include "meta/cholesky.h"

namespace sylvara {

namespace {

double dotRange(const double* x, const double* y, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += x[i] * y[i];
  }
  return sum;
}

// Corrections of the estimates beyond the first residuals: one suffices when a single weight
// dwarfs the rest (its study's residual becomes exactly 0); the bound only ends a loop that
// could not converge.
constexpr int kMaxCorrections = 3;
// Q = ‖L⁻¹r‖² − share is good to a few units in the last place of ‖L⁻¹r‖², which is at most
// twice Q while the share stays below this fraction; beyond it the estimates are corrected.
constexpr double kShareBound = 0.5;

std::vector<double> scaled(const std::vector<double>& r, double scale) {
  std::vector<double> out(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    out[i] = r[i] * scale;
  }
  return out;
}

// (X′WX)⁻¹b, with X′WX factored once: its diagonal, or its m × m Cholesky factor.
class DesignSolve {
 public:
  explicit DesignSolve(const GlsMoments& m)
      : m_(m.designColumns()), diagonal_(m.xWxDiagonal), a_(m.xWx) {
    regular_ = diagonal_ ? std::all_of(a_.begin(), a_.end(), [](double v) { return v > 0.0; })
                         : choleskyLower(a_.data(), m_, m_) == m_;
  }
  bool regular() const { return regular_; }
  std::vector<double> operator()(std::vector<double> b) const {
    if (diagonal_) {
      for (std::size_t j = 0; j < m_; ++j) {
        b[j] /= a_[j];
      }
      return b;
    }
    solveLower(a_.data(), m_, m_, b.data(), m_, 1);
    solveLowerTransposed(a_.data(), m_, m_, b.data());
    return b;
  }

 private:
  std::size_t m_;
  bool diagonal_;
  std::vector<double> a_;
  bool regular_ = false;
};

}  // namespace

// b²/a is written b·(b/a): b/a is a mean deviation of the data's scale, while b² overflows once a
// weight passes about 1e154 (a variance below 1e-154), although Q itself is an ordinary number.
double GlsMoments::totalQ() const {
  if (residualTotal) {
    return *residualTotal;
  }
  return yWy - oneWy * (oneWy / oneWone);
}

double GlsMoments::withinQ() const {
  if (residualWithin) {
    return *residualWithin;
  }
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
  const auto finiteOrUnset = [](const std::optional<double>& value) {
    return !value || std::isfinite(*value);
  };
  return std::isfinite(lnDet) && std::isfinite(yWy) && std::isfinite(oneWy) &&
         std::isfinite(oneWone) && std::all_of(xWy.begin(), xWy.end(), finite) &&
         std::all_of(xWx.begin(), xWx.end(), finite) && finiteOrUnset(residualTotal) &&
         finiteOrUnset(residualWithin) && finiteOrUnset(refinedMean);
}

double GlsMoments::mean() const {
  if (refinedMean) {
    return *refinedMean;
  }
  return shift + oneWy / oneWone;
}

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

double unitScale(const std::vector<double>& r) {
  double largest = 0.0;
  for (double value : r) {
    largest = std::max(largest, std::fabs(value));
  }
  if (!(largest > 0.0) || !std::isfinite(largest)) {
    return 1.0;
  }
  int exponent = 0;
  std::frexp(largest, &exponent);
  // Kept a normal number, also for subnormal residuals.
  return std::ldexp(1.0, std::clamp(-exponent, -1000, 1000));
}

void residualHeterogeneity(GlsMoments& m, const std::vector<double>& d,
                           const std::vector<double>& intercept, const DesignTimes& design,
                           const ResidualWhitener& whiten, const ResidualSeed* seed) {
  if (!m.isFinite()) {
    return;
  }
  const std::size_t n = m.n;
  const std::size_t p = m.designColumns();
  assert(d.size() == n && intercept.size() == n && "one entry per study");
  // Q(β) = Q(β̂) + (β − β̂)′A(β − β̂) with A = X′WX, and the gradient g = X′Wr gives
  // β̂ − β = A⁻¹g: Q(β̂) = r′Wr − g′A⁻¹g, each term a sum of whitened residual products.
  const DesignSolve solve(m);
  const bool hasWithin = p > 0 && solve.regular();
  double a = seed != nullptr ? seed->a : m.oneWy / m.oneWone;
  std::vector<double> beta;
  if (hasWithin) {
    beta = seed != nullptr ? seed->beta : solve(m.xWy);
  }
  std::vector<double> rTotal;
  std::vector<double> rWithin;
  std::vector<double> fitted;
  bool totalDone = false;
  bool withinDone = !hasWithin;
  bool corrected = false;
  for (int step = 0; !(totalDone && withinDone); ++step) {
    const bool last = step == kMaxCorrections;
    double scaleTotal = 1.0;
    double scaleWithin = 1.0;
    ResidualProducts products;
    if (step == 0 && seed != nullptr) {
      products = seed->products;
    } else {
      rTotal.resize(n);
      rWithin.resize(hasWithin ? n : 0);
      fitted.resize(hasWithin ? n : 0);
      for (std::size_t i = 0; i < n; ++i) {
        rTotal[i] = d[i] - a * intercept[i];
      }
      if (hasWithin) {
        design(beta, fitted);
        for (std::size_t i = 0; i < n; ++i) {
          rWithin[i] = d[i] - fitted[i];
        }
      }
      scaleTotal = unitScale(rTotal);
      scaleWithin = hasWithin ? unitScale(rWithin) : 1.0;
      products = whiten(scaled(rTotal, scaleTotal),
                        withinDone ? std::vector<double>() : scaled(rWithin, scaleWithin));
    }
    if (!totalDone) {
      const double q = products.total / scaleTotal / scaleTotal;
      const double g = products.interceptTotal / scaleTotal;
      const double delta = g / m.oneWone;
      const double share = delta * g;
      if (last || !std::isfinite(share) || share <= kShareBound * q) {
        m.residualTotal = q - share;
        totalDone = true;
      } else {
        a += delta;
        corrected = true;
      }
    }
    if (!withinDone) {
      assert(products.designWithin.size() == p && "one product per design column");
      const double q = products.within / scaleWithin / scaleWithin;
      std::vector<double> g = products.designWithin;
      for (double& value : g) {
        value /= scaleWithin;
      }
      const std::vector<double> delta = solve(g);
      const double share = dotRange(delta.data(), g.data(), p);
      if (last || !std::isfinite(share) || share <= kShareBound * q) {
        m.residualWithin = q - share;
        withinDone = true;
      } else {
        for (std::size_t j = 0; j < p; ++j) {
          beta[j] += delta[j];
        }
      }
    }
  }
  if (corrected) {
    m.refinedMean = m.shift + a;
  }
}

GlsMoments whitenedMoments(const double* l, std::size_t n, std::size_t lda, double lnDet,
                           const std::vector<double>& y, double shift,
                           const std::vector<double>& intercept, const std::vector<double>& columns,
                           std::size_t p, const std::vector<std::size_t>& firstNonzero) {
  assert(y.size() == n && intercept.size() == n && columns.size() == n * p && "matching sizes");
  const std::size_t count = p + 2;
  std::vector<double> z(n * count);
  std::vector<double> d(n);
  for (std::size_t i = 0; i < n; ++i) {
    d[i] = y[i] - shift;
    z[i] = d[i];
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

  const auto design = [&](const std::vector<double>& beta, std::vector<double>& fitted) {
    std::fill(fitted.begin(), fitted.end(), 0.0);
    for (std::size_t j = 0; j < p; ++j) {
      const double* column = columns.data() + j * n;
      for (std::size_t i = first[2 + j]; i < n; ++i) {
        fitted[i] += column[i] * beta[j];
      }
    }
  };
  // Two more triangular solves with the same factor; the whitened intercept and design columns
  // of z are reused.
  const auto whiten = [&](const std::vector<double>& rTotal, const std::vector<double>& rWithin) {
    const std::size_t columnsToSolve = rWithin.empty() ? 1 : 2;
    std::vector<double> u(n * columnsToSolve);
    std::copy(rTotal.begin(), rTotal.end(), u.begin());
    std::copy(rWithin.begin(), rWithin.end(), u.begin() + static_cast<std::ptrdiff_t>(n));
    solveLower(l, n, lda, u.data(), n, columnsToSolve);
    ResidualProducts products;
    products.total = dotRange(u.data(), u.data(), n);
    products.interceptTotal = dotRange(zone, u.data(), n);
    if (columnsToSolve == 2) {
      const double* uw = u.data() + n;
      products.within = dotRange(uw, uw, n);
      products.designWithin.resize(p);
      for (std::size_t j = 0; j < p; ++j) {
        const std::size_t start = first[2 + j];
        products.designWithin[j] = dotRange(z.data() + (2 + j) * n + start, uw + start, n - start);
      }
    }
    return products;
  };
  residualHeterogeneity(m, d, intercept, design, whiten);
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
