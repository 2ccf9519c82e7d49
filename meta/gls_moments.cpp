#include "meta/gls_moments.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <functional>
#include <memory>

#include "base/errors.h"
#include "meta/dense_covariance.h"
#include "meta/spd_factor.h"
#include "stats/constants.h"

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
  explicit DesignSolve(const GlsMoments& m) : diagonal_(m.xWxDiagonal) {
    if (diagonal_) {
      a_ = m.xWx;
      regular_ = std::all_of(a_.begin(), a_.end(), [](double v) { return v > 0.0; });
      return;
    }
    try {
      factor_ = std::make_unique<SpdFactor>(m.xWx, m.designColumns(), "X'WX");
      regular_ = true;
    } catch (const NumericalError&) {
      regular_ = false;
    }
  }
  bool regular() const { return regular_; }
  std::vector<double> operator()(std::vector<double> b) const {
    if (diagonal_) {
      for (std::size_t j = 0; j < b.size(); ++j) {
        b[j] /= a_[j];
      }
      return b;
    }
    return factor_->solve(std::move(b));
  }

 private:
  bool diagonal_;
  std::vector<double> a_;  // the diagonal of X′WX, when that is all of it
  std::unique_ptr<SpdFactor> factor_;
  bool regular_ = false;
};

// What a covariance gives for the residual columns r_T = d − a·1 and r_W = d − X·β (d = y − c1):
// r_T′Wr_T, 1′Wr_T, r_W′Wr_W and X′Wr_W (empty without a design).
struct ResidualProducts {
  double total = 0.0;
  double interceptTotal = 0.0;
  double within = 0.0;
  std::vector<double> designWithin;
};

// Whitens the columns r_T and r_W (n entries each; r_W empty when it is not wanted).
using ResidualWhitener = std::function<ResidualProducts(const std::vector<double>& rTotal,
                                                        const std::vector<double>& rWithin)>;

// Estimates a, β and the products of their residuals, taken in the request that gives the
// moments.
struct ResidualSeed {
  double a = 0.0;
  std::vector<double> beta;
  ResidualProducts products;
};

// Sets m.residualTotal and m.residualWithin from residuals about the estimates of `seed`, whose
// products are given, and about corrected estimates whitened by `whiten`: Q(β) = Q(β̂) +
// (β − β̂)′A(β − β̂) with A = X′WX, and the gradient g = X′Wr gives β̂ − β = A⁻¹g, so
// Q(β̂) = r′Wr − g′A⁻¹g, each term a product of whitened residuals. Leaves residualWithin unset
// when X′WX is singular (withinQ then throws).
void residualHeterogeneity(GlsMoments& m, const std::vector<double>& d,
                           const std::vector<std::size_t>* groupOf, const ResidualWhitener& whiten,
                           const ResidualSeed& seed) {
  const std::size_t n = m.n;
  const std::size_t p = m.designColumns();
  const DesignSolve solve(m);
  const bool hasWithin = p > 0 && solve.regular();
  double a = seed.a;
  std::vector<double> beta;
  if (hasWithin) {
    beta = seed.beta;
  }
  std::vector<double> rTotal;
  std::vector<double> rWithin;
  bool totalDone = false;
  bool withinDone = !hasWithin;
  bool corrected = false;
  for (int step = 0; !(totalDone && withinDone); ++step) {
    const bool last = step == kMaxCorrections;
    double scaleTotal = 1.0;
    double scaleWithin = 1.0;
    ResidualProducts products;
    if (step == 0) {
      products = seed.products;
    } else {
      rTotal.resize(n);
      rWithin.resize(hasWithin ? n : 0);
      for (std::size_t i = 0; i < n; ++i) {
        rTotal[i] = d[i] - a;
      }
      if (hasWithin) {
        for (std::size_t i = 0; i < n; ++i) {
          rWithin[i] = d[i] - beta[(*groupOf)[i]];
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

// μ̂ = Σw·y/Σw with w = 1/V_ii, summed about the first effect so that Σw·y cannot overflow where
// the statistics are finite. About another point c, Q is the difference of (y − c1)′W(y − c1)
// and Σw·(μ̂ − c)², which cancel to nothing when one weight dwarfs the rest; about μ̂ itself Q
// keeps its digits far beyond any real spread of weights.
double weightedMean(const std::vector<double>& y, const std::vector<double>& diagonal) {
  if (y.empty()) {
    return 0.0;
  }
  const double first = y[0];
  double sumW = 0.0;
  double sumWd = 0.0;
  for (std::size_t r = 0; r < y.size(); ++r) {
    const double w = 1.0 / diagonal[r];
    sumW += w;
    sumWd += w * (y[r] - first);
  }
  return first + sumWd / sumW;
}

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
  try {
    const DenseCovariance a(xWx);
    return yWy - a.crossProducts(xWy, 1)[0];
  } catch (const SingularCovariance&) {
    throw NumericalError(
        "the design matrix of the grouped model is singular (X'WX cannot be inverted): a group "
        "column is empty or repeats another");
  }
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
  return -0.5 * (lnDet + count * std::log(kTwoPi * scale)) - q / (2.0 * scale);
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

// One request for the products of [r_T | 1 | X | r_W] gives the moments and Q: r_T = y − c1
// about c, the weighted mean under V's diagonal, and r_W = y − X·b about the groups' weighted
// means b. These rough estimates cost nothing; the products' own gradients correct them, and
// only where the correction is a large part of Q (one weight dwarfing the rest) do further
// requests follow.
GlsMoments glsMoments(const FactoredCovariance& v, const std::vector<double>& y,
                      const std::vector<double>& diagonal, const std::vector<std::size_t>* groupOf,
                      std::size_t m) {
  const std::size_t n = y.size();
  assert(v.size() == n && diagonal.size() == n && "one entry per row of V");
  assert((groupOf == nullptr) == (m == 0) && "a design column per group, or intercept only");
  const double shift = weightedMean(y, diagonal);
  std::vector<double> d(n);
  for (std::size_t r = 0; r < n; ++r) {
    d[r] = y[r] - shift;
  }
  // b_g = Σw·d/Σw over group g, in the coordinates of d.
  std::vector<double> b(m, 0.0);
  if (groupOf != nullptr) {
    std::vector<double> sumW(m, 0.0);
    for (std::size_t r = 0; r < n; ++r) {
      const double w = 1.0 / diagonal[r];
      sumW[(*groupOf)[r]] += w;
      b[(*groupOf)[r]] += w * d[r];
    }
    for (std::size_t j = 0; j < m; ++j) {
      b[j] /= sumW[j];
    }
  }
  // The residual columns enter scaled by powers of two, so that the products of huge effects
  // stay in range where the statistics do. Columns: r_T, 1 and, with a design, r_W.
  const auto request = [&](const std::vector<double>& rTotal,
                           const std::vector<double>& rWithin) -> ResidualProducts {
    const bool within = !rWithin.empty();
    std::vector<double> z((within ? 3 : 2) * n);
    std::copy(rTotal.begin(), rTotal.end(), z.begin());
    std::fill(z.begin() + static_cast<std::ptrdiff_t>(n),
              z.begin() + static_cast<std::ptrdiff_t>(2 * n), 1.0);
    ResidualProducts out;
    if (!within) {
      const std::vector<double> c = v.crossProducts(z, 2);
      out.total = c[0];
      out.interceptTotal = c[1];
      return out;
    }
    std::copy(rWithin.begin(), rWithin.end(), z.begin() + static_cast<std::ptrdiff_t>(2 * n));
    const DesignProducts c = v.designProducts(z, 3, *groupOf, m);
    out.total = c.columns[0];
    out.interceptTotal = c.columns[1];
    out.within = c.columns[8];
    out.designWithin.assign(c.mixed.begin() + static_cast<std::ptrdiff_t>(2 * m), c.mixed.end());
    return out;
  };

  const double scaleTotal = unitScale(d);
  double scaleWithin = 1.0;
  std::vector<double> rWithin;
  if (groupOf != nullptr) {
    rWithin.resize(n);
    double largest = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      largest = std::max(largest, std::fabs(d[r] - b[(*groupOf)[r]]));
    }
    scaleWithin = unitScale({largest});
    for (std::size_t r = 0; r < n; ++r) {
      rWithin[r] = (d[r] - b[(*groupOf)[r]]) * scaleWithin;
    }
  }

  GlsMoments result;
  result.n = n;
  result.shift = shift;
  ResidualSeed seed;
  seed.beta = b;
  std::vector<double> z((groupOf != nullptr ? 3 : 2) * n);
  for (std::size_t r = 0; r < n; ++r) {
    z[r] = d[r] * scaleTotal;
    z[n + r] = 1.0;
  }
  if (groupOf == nullptr) {
    const std::vector<double> c = v.crossProducts(z, 2);
    result.yWy = c[0];
    result.oneWy = c[1];
    result.oneWone = c[3];
  } else {
    std::copy(rWithin.begin(), rWithin.end(), z.begin() + static_cast<std::ptrdiff_t>(2 * n));
    DesignProducts c = v.designProducts(z, 3, *groupOf, m);
    result.yWy = c.columns[0];
    result.oneWy = c.columns[1];
    result.oneWone = c.columns[4];
    result.xWy.assign(c.mixed.begin(), c.mixed.begin() + static_cast<std::ptrdiff_t>(m));
    result.xWx = std::move(c.groups);
    result.xWxDiagonal = c.groupsDiagonal;
    seed.products.within = c.columns[8] / scaleWithin / scaleWithin;
    seed.products.designWithin.assign(c.mixed.begin() + static_cast<std::ptrdiff_t>(2 * m),
                                      c.mixed.end());
    for (double& value : seed.products.designWithin) {
      value /= scaleWithin;
    }
  }
  // After the products: a tree pass gives ln det V with them.
  result.lnDet = v.logDeterminant();
  result.yWy = result.yWy / scaleTotal / scaleTotal;
  result.oneWy /= scaleTotal;
  for (double& value : result.xWy) {
    value /= scaleTotal;
  }
  if (!result.isFinite()) {
    return result;
  }
  seed.products.total = result.yWy;
  seed.products.interceptTotal = result.oneWy;
  residualHeterogeneity(result, d, groupOf, request, seed);
  return result;
}

}  // namespace sylvara
