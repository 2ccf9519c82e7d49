#include "meta/likelihood.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

#include "meta/diagonal_covariance.h"
#include "meta/spd_factor.h"

namespace sylvara {

namespace {

constexpr double kLog2Pi = 1.8378770664093454836;

// AI = ½W′PW for W = [K_l·Py for every l] (k × levels, column-major), with
// W′PW = W′V⁻¹W − W′V⁻¹X(X′V⁻¹X)⁻¹X′V⁻¹W for REML; `solvedX` is V⁻¹X (k × p, column-major)
// and `b` (X′V⁻¹X)⁻¹.
std::vector<double> averageInformation(const FactoredCovariance& v, const std::vector<double>& w,
                                       const double* solvedX, const std::vector<double>& b,
                                       std::size_t p, std::size_t levels, Estimation method) {
  const std::size_t k = v.size();
  const std::vector<double> cross = v.crossProducts(w, levels);
  // W′V⁻¹X, levels × p.
  std::vector<double> mixed(levels * p, 0.0);
  for (std::size_t l = 0; l < levels; ++l) {
    for (std::size_t j = 0; j < p; ++j) {
      double sum = 0.0;
      for (std::size_t i = 0; i < k; ++i) {
        sum += w[l * k + i] * solvedX[j * k + i];
      }
      mixed[l * p + j] = sum;
    }
  }
  // With many columns, (W′V⁻¹X)·B a level at a time: O(levels·p²), not O(levels²·p²) for
  // every pair of levels. Few columns take the pairs, which cost little there.
  const bool weighting = method == Estimation::kReml && p >= kSparseDesignColumns;
  std::vector<double> weighted(weighting ? levels * p : 0, 0.0);
  for (std::size_t l = 0; l < levels && weighting; ++l) {
    double* out = &weighted[l * p];
    for (std::size_t i = 0; i < p; ++i) {
      const double x = mixed[l * p + i];
      const double* row = &b[i * p];
      for (std::size_t j = 0; j < p; ++j) {
        out[j] += x * row[j];
      }
    }
  }
  std::vector<double> information(levels * levels, 0.0);
  for (std::size_t l = 0; l < levels; ++l) {
    for (std::size_t m = 0; m < levels; ++m) {
      double value = cross[l * levels + m];
      if (weighting) {
        for (std::size_t j = 0; j < p; ++j) {
          value -= weighted[l * p + j] * mixed[m * p + j];
        }
      } else if (method == Estimation::kReml) {
        for (std::size_t i = 0; i < p; ++i) {
          for (std::size_t j = 0; j < p; ++j) {
            value -= mixed[l * p + i] * b[i * p + j] * mixed[m * p + j];
          }
        }
      }
      information[l * levels + m] = 0.5 * value;
    }
  }
  return information;
}

// ℓ from the cross-products s = Z′V⁻¹Z ((1 + p)², row-major) and ln det V; (X′V⁻¹X)⁻¹ by p
// solves, or with `rootInverse` by LAPACK's triangular inverse, which also leaves R⁻¹ there.
LikelihoodValue valueFrom(const std::vector<double>& s, std::size_t k, std::size_t p,
                          double logDetV, Estimation method, double logDetXtX,
                          std::vector<double>* rootInverse) {
  const std::size_t c = p + 1;
  std::vector<double> xvx(p * p);
  std::vector<double> xvy(p);
  for (std::size_t i = 0; i < p; ++i) {
    xvy[i] = s[(i + 1) * c];
    for (std::size_t j = 0; j < p; ++j) {
      xvx[i * p + j] = s[(i + 1) * c + j + 1];
    }
  }
  std::vector<double> copy = rootInverse != nullptr ? xvx : std::vector<double>();
  const SpdFactor information(std::move(xvx), p, "the matrix X'V^-1X of the fixed effects");
  LikelihoodValue value;
  value.beta = information.solve(xvy);
  // r′V⁻¹r = y′V⁻¹y − (X′V⁻¹y)′(X′V⁻¹X)⁻¹(X′V⁻¹y); rounding may leave a hair below 0 for an
  // exact fit.
  value.quadratic = std::max(0.0, s[0] - information.quadraticForm(xvy));
  value.betaCovariance = rootInverse != nullptr ? inverseWithRoot(std::move(copy), p, rootInverse)
                                                : information.inverse();
  value.logDetV = logDetV;
  const double n = static_cast<double>(method == Estimation::kReml ? k - p : k);
  double sum = n * kLog2Pi + value.logDetV + value.quadratic;
  if (method == Estimation::kReml) {
    sum += information.logDeterminant() - logDetXtX;
  }
  value.logLik = -0.5 * sum;
  return value;
}

// ln det X′X of a sparse design from its own cross-products.
double sparseLogDetCrossProduct(const SparseDesign& x, const std::vector<double>& yx) {
  const std::size_t p = x.columns();
  const std::size_t c = p + 1;
  const std::vector<double> s = crossProductsWith(x, yx, yx);
  std::vector<double> xtx(p * p);
  for (std::size_t a = 0; a < p; ++a) {
    for (std::size_t b = 0; b < p; ++b) {
      xtx[a * p + b] = s[(a + 1) * c + b + 1];
    }
  }
  return SpdFactor(std::move(xtx), p, "the matrix X'X of the fixed effects").logDeterminant();
}

}  // namespace

LikelihoodValue likelihoodFrom(const FactoredCovariance& v, const std::vector<double>& yx,
                               std::size_t p, Estimation method, double logDetXtX) {
  const std::size_t k = v.size();
  const std::size_t c = p + 1;
  assert(p >= 1 && yx.size() == k * c && "columns [y | X] of k rows");
  // The cross-products first: a route that factors as it passes gets ln det V from them.
  const std::vector<double> s = v.crossProducts(yx, c);
  const double logDetV = v.logDeterminant();
  return valueFrom(s, k, p, logDetV, method, logDetXtX, nullptr);
}

double logDetCrossProduct(const std::vector<double>& yx, std::size_t k, std::size_t p) {
  std::vector<double> xtx(p * p, 0.0);
  for (std::size_t a = 0; a < p; ++a) {
    for (std::size_t b = 0; b <= a; ++b) {
      double sum = 0.0;
      for (std::size_t i = 0; i < k; ++i) {
        sum += yx[(a + 1) * k + i] * yx[(b + 1) * k + i];
      }
      xtx[a * p + b] = xtx[b * p + a] = sum;
    }
  }
  return SpdFactor(std::move(xtx), p, "the matrix X'X of the fixed effects").logDeterminant();
}

double fixedEffectsResidualQ(const std::vector<double>& yx, std::size_t p,
                             const std::vector<double>& variances,
                             const SamplingCovariance& sampling) {
  if (sampling.blocks.empty()) {
    const DiagonalCovariance v(variances);
    return likelihoodFrom(v, yx, p, Estimation::kMl, 0.0).quadratic;
  }
  // Whitened by V's factor block by block, [y | X] has identity covariance: Q_E is then the
  // residual sum of squares of the unweighted fit.
  const std::size_t k = variances.size();
  std::vector<double> white = yx;
  std::vector<bool> inBlock(k, false);
  for (const SamplingBlock& block : sampling.blocks) {
    const std::size_t b = block.rows.size();
    const SpdFactor factor(block.covariance, b, "the sampling covariance of " + block.cluster);
    for (std::size_t c = 0; c <= p; ++c) {
      std::vector<double> column(b);
      for (std::size_t j = 0; j < b; ++j) {
        column[j] = yx[c * k + block.rows[j]];
      }
      column = factor.whiten(std::move(column));
      for (std::size_t j = 0; j < b; ++j) {
        white[c * k + block.rows[j]] = column[j];
      }
    }
    for (std::size_t row : block.rows) {
      inBlock[row] = true;
    }
  }
  for (std::size_t i = 0; i < k; ++i) {
    if (!inBlock[i]) {
      for (std::size_t c = 0; c <= p; ++c) {
        white[c * k + i] /= std::sqrt(variances[i]);
      }
    }
  }
  const DiagonalCovariance identity(std::vector<double>(k, 1.0));
  return likelihoodFrom(identity, white, p, Estimation::kMl, 0.0).quadratic;
}

LikelihoodSurface::LikelihoodSurface(const CovarianceFamily& family, std::vector<double> yx,
                                     std::size_t p, Estimation method)
    : family_(&family),
      yx_(std::move(yx)),
      p_(p),
      method_(method),
      sparse_(sparseDesignOf(yx_, family.size(), p)),
      logDetXtX_(sparse_ ? sparseLogDetCrossProduct(*sparse_, yx_)
                         : logDetCrossProduct(yx_, family.size(), p)) {
  assert(yx_.size() == family.size() * (p + 1) && "columns [y | X] of k rows");
}

LikelihoodValue LikelihoodSurface::at(const std::vector<double>& sigma2) const {
  assert(sigma2.size() == family_->levelCount() && "one variance per level");
  ++evaluations_;
  const std::unique_ptr<FactoredCovariance> v = family_->factor(sigma2);
  if (sparse_) {
    std::vector<double> solved;
    std::vector<double> rootInverse;
    return sparseValue(*v, &solved, &rootInverse);
  }
  return likelihoodFrom(*v, yx_, p_, method_, logDetXtX_);
}

std::optional<LikelihoodDerivatives> LikelihoodSurface::derivativesAt(
    const std::vector<double>& sigma2) const {
  assert(sigma2.size() == family_->levelCount() && "one variance per level");
  ++evaluations_;
  const std::unique_ptr<FactoredCovariance> v = family_->factor(sigma2);
  if (sparse_) {
    return sparseDerivatives(*v);
  }
  LikelihoodDerivatives d;
  d.value = likelihoodFrom(*v, yx_, p_, method_, logDetXtX_);
  const std::size_t c = p_ + 1;
  const std::optional<LevelDerivatives> level = v->levelDerivatives(yx_, c);
  if (!level) {
    return std::nullopt;
  }
  const std::size_t levels = family_->levelCount();
  const std::size_t k = family_->size();
  const std::vector<double>& beta = d.value.beta;
  const std::vector<double>& b = d.value.betaCovariance;
  d.gradient.assign(levels, 0.0);
  for (std::size_t l = 0; l < levels; ++l) {
    const double* s = &level->sandwiches[l * c * c];
    // u′S_l u with u = (1, −β̂): the derivative of r′V⁻¹r at β̂ (β̂ minimises it).
    double quadratic = 0.0;
    for (std::size_t i = 0; i < c; ++i) {
      for (std::size_t j = 0; j < c; ++j) {
        quadratic += (i == 0 ? 1.0 : -beta[i - 1]) * s[i * c + j] * (j == 0 ? 1.0 : -beta[j - 1]);
      }
    }
    double trace = 0.0;
    if (method_ == Estimation::kReml) {
      for (std::size_t i = 0; i < p_; ++i) {
        for (std::size_t j = 0; j < p_; ++j) {
          trace += b[i * p_ + j] * s[(j + 1) * c + i + 1];
        }
      }
    }
    d.gradient[l] = -0.5 * (level->logDet[l] - trace - quadratic);
  }
  // Py = V⁻¹(y − Xβ̂) and W = [K_l·Py for every l]; AI = ½W′PW with
  // W′PW = W′V⁻¹W − W′V⁻¹X(X′V⁻¹X)⁻¹X′V⁻¹W for REML. Where the route handed back V⁻¹[y | X],
  // Py and W′V⁻¹X are products with it and only W′V⁻¹W needs the covariance again.
  std::vector<double> py;
  std::vector<double> solvedX;
  if (!level->solved.empty()) {
    py.assign(level->solved.begin(), level->solved.begin() + static_cast<std::ptrdiff_t>(k));
    for (std::size_t j = 0; j < p_; ++j) {
      for (std::size_t i = 0; i < k; ++i) {
        py[i] -= level->solved[(j + 1) * k + i] * beta[j];
      }
    }
    solvedX.assign(level->solved.begin() + static_cast<std::ptrdiff_t>(k), level->solved.end());
  } else {
    std::vector<double> residual(yx_.begin(), yx_.begin() + static_cast<std::ptrdiff_t>(k));
    for (std::size_t j = 0; j < p_; ++j) {
      for (std::size_t i = 0; i < k; ++i) {
        residual[i] -= yx_[(j + 1) * k + i] * beta[j];
      }
    }
    py = v->solve(residual, 1);
    solvedX =
        v->solve(std::vector<double>(yx_.begin() + static_cast<std::ptrdiff_t>(k), yx_.end()), p_);
  }
  const std::optional<std::vector<double>> products = v->levelProducts(py);
  if (!products) {
    return std::nullopt;
  }
  d.information = averageInformation(*v, *products, solvedX.data(), b, p_, levels, method_);
  return d;
}

LikelihoodValue LikelihoodSurface::sparseValue(const FactoredCovariance& v,
                                               std::vector<double>* solved,
                                               std::vector<double>* rootInverse) const {
  *solved = v.solve(yx_, p_ + 1);
  const std::vector<double> s = crossProductsWith(*sparse_, yx_, *solved);
  const double logDetV = v.logDeterminant();
  return valueFrom(s, v.size(), p_, logDetV, method_, logDetXtX_, rootInverse);
}

std::optional<LikelihoodDerivatives> LikelihoodSurface::sparseDerivatives(
    const FactoredCovariance& v) const {
  const std::size_t k = v.size();
  const std::size_t levels = family_->levelCount();
  std::vector<double> solved;
  std::vector<double> rootInverse;
  LikelihoodDerivatives d;
  d.value = sparseValue(v, &solved, &rootInverse);
  // tr(V⁻¹K_l) from y's column alone: the traces do not depend on the columns.
  const std::optional<LevelDerivatives> level =
      v.levelDerivatives(std::vector<double>(yx_.begin(), yx_.begin() + static_cast<long>(k)), 1);
  if (!level) {
    return std::nullopt;
  }
  const std::vector<double>& beta = d.value.beta;
  std::vector<double> py(solved.begin(), solved.begin() + static_cast<long>(k));
  for (std::size_t j = 0; j < p_; ++j) {
    for (std::size_t i = 0; i < k; ++i) {
      py[i] -= solved[(j + 1) * k + i] * beta[j];
    }
  }
  const std::optional<std::vector<double>> products = v.levelProducts(py);
  if (!products) {
    return std::nullopt;
  }
  // u′S_l u = (Py)′K_l(Py) with u = (1, −β̂).
  std::vector<double> quadratic(levels, 0.0);
  for (std::size_t l = 0; l < levels; ++l) {
    for (std::size_t i = 0; i < k; ++i) {
      quadratic[l] += py[i] * (*products)[l * k + i];
    }
  }
  // tr(BS_l^XX) = Σ_j t_j′K_l t_j, t_j the columns of V⁻¹XL with B = LL′, L = R⁻ᵀ.
  std::vector<double> trace(levels, 0.0);
  if (method_ == Estimation::kReml) {
    const std::vector<double> t = denseTimesLowerTransposed(
        std::vector<double>(solved.begin() + static_cast<long>(k), solved.end()), k, rootInverse);
    const std::optional<std::vector<double>> traces = v.levelTraces(t, p_);
    if (!traces) {
      return std::nullopt;
    }
    trace = *traces;
  }
  d.gradient.assign(levels, 0.0);
  for (std::size_t l = 0; l < levels; ++l) {
    d.gradient[l] = -0.5 * (level->logDet[l] - trace[l] - quadratic[l]);
  }
  d.information = averageInformation(v, *products, solved.data() + k, d.value.betaCovariance, p_,
                                     levels, method_);
  return d;
}

}  // namespace sylvara
