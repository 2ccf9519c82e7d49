#include "multilevel/location_scale.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "base/errors.h"
#include "meta/spd_factor.h"
#include "stats/chi_square.h"
#include "stats/constants.h"
#include "stats/normal.h"

namespace sylvara {

namespace {

constexpr int kMaxSteps = 60;
// Central differences on ln σ² and γ: the steps' h, and the final Hessian's (with h/2, whose
// Richardson extrapolation leaves O(h⁴)).
constexpr double kStepH = 1e-4;
constexpr double kFinalH = 2e-3;
// A Newton step moves no σ²ᵢ by more than a factor e^kLargestMove.
constexpr double kLargestMove = 4.0;
// A Newton step that moves no ln σ²ᵢ by more than this ends the steps.
constexpr double kSmallestStep = 1e-8;
// A σ²ᵢ below this fraction of vᵢ is 0 to the data: its γ has no maximum to go to.
constexpr double kNegligibleShare = 1e-6;
// Beyond this spread of zᵢ′γ over the data (σ²ᵢ over 1e13 times apart) γ has left the data.
constexpr double kDivergentSpread = 30.0;

// ℓ's parameters θ = (ln σ²_l of the positive fitted levels, γ₁): which levels they are.
struct Parameters {
  std::vector<std::size_t> levels;
  std::vector<double> base;  // every level's σ²; the others' stay as they are
};

// ℓ at many θ, building one covariance per distinct γ₁ so that at most one is held.
class ScaleSurface {
 public:
  explicit ScaleSurface(const LocationScaleProblem& problem) : problem_(problem) {}

  std::vector<double> weights(const std::vector<double>& gamma) const {
    const std::size_t k = problem_.k;
    std::vector<double> w(k, 0.0);
    for (std::size_t j = 0; j < gamma.size(); ++j) {
      for (std::size_t i = 0; i < k; ++i) {
        w[i] += problem_.z[j * k + i] * gamma[j];
      }
    }
    for (double& x : w) {
      x = std::exp(x);
    }
    return w;
  }

  // The maximum of ℓ over the variances at γ₁, from `start`.
  VarianceFit fitAt(const std::vector<double>& gamma, const std::vector<double>& start) {
    const std::unique_ptr<CovarianceFamily> family = problem_.family(weights(gamma));
    const LikelihoodSurface surface(*family, problem_.yx, problem_.p, problem_.method);
    FitControl control = problem_.control;
    control.explore = 0.0;
    VarianceFit fit = maximiseLikelihood(surface, start, problem_.fitted, problem_.scale, control);
    ++fits_;
    if (!fit.converged) {
      throw NumericalError(
          "section D: the fit of the variances at the scale coefficients did "
          "not converge (" +
          fit.failure + ")");
    }
    return fit;
  }

  // ℓ at each θ (rows of `thetas`, levels' ln σ² then γ₁).
  std::vector<double> valuesAt(const Parameters& at,
                               const std::vector<std::vector<double>>& thetas) {
    const std::size_t s = at.levels.size();
    std::map<std::vector<double>, std::vector<std::size_t>> byGamma;
    for (std::size_t t = 0; t < thetas.size(); ++t) {
      byGamma[std::vector<double>(thetas[t].begin() + static_cast<long>(s), thetas[t].end())]
          .push_back(t);
    }
    std::vector<double> values(thetas.size(), 0.0);
    for (const auto& [gamma, rows] : byGamma) {
      const std::unique_ptr<CovarianceFamily> family = problem_.family(weights(gamma));
      const LikelihoodSurface surface(*family, problem_.yx, problem_.p, problem_.method);
      for (std::size_t t : rows) {
        std::vector<double> sigma2 = at.base;
        for (std::size_t a = 0; a < s; ++a) {
          sigma2[at.levels[a]] = std::exp(thetas[t][a]);
        }
        values[t] = surface.at(sigma2).logLik;
      }
    }
    return values;
  }

  int fits() const { return fits_; }

 private:
  const LocationScaleProblem& problem_;
  int fits_ = 0;
};

// ∇ℓ and the Hessian (d × d row-major) at θ by central differences of step h.
void differences(ScaleSurface& surface, const Parameters& at, const std::vector<double>& theta,
                 double h, std::vector<double>* gradient, std::vector<double>* hessian) {
  const std::size_t d = theta.size();
  std::vector<std::vector<double>> points{theta};
  const auto moved = [&](std::size_t a, double da, std::size_t b, double db) {
    std::vector<double> x = theta;
    x[a] += da;
    x[b] += db;
    return x;
  };
  for (std::size_t a = 0; a < d; ++a) {
    points.push_back(moved(a, h, a, 0.0));
    points.push_back(moved(a, -h, a, 0.0));
  }
  for (std::size_t a = 0; a < d; ++a) {
    for (std::size_t b = a + 1; b < d; ++b) {
      points.push_back(moved(a, h, b, h));
      points.push_back(moved(a, h, b, -h));
      points.push_back(moved(a, -h, b, h));
      points.push_back(moved(a, -h, b, -h));
    }
  }
  const std::vector<double> f = surface.valuesAt(at, points);
  gradient->assign(d, 0.0);
  hessian->assign(d * d, 0.0);
  std::size_t next = 1 + 2 * d;
  for (std::size_t a = 0; a < d; ++a) {
    (*gradient)[a] = (f[1 + 2 * a] - f[2 + 2 * a]) / (2.0 * h);
    (*hessian)[a * d + a] = (f[1 + 2 * a] - 2.0 * f[0] + f[2 + 2 * a]) / (h * h);
    for (std::size_t b = a + 1; b < d; ++b) {
      const double x = (f[next] - f[next + 1] - f[next + 2] + f[next + 3]) / (4.0 * h * h);
      (*hessian)[a * d + b] = x;
      (*hessian)[b * d + a] = x;
      next += 4;
    }
  }
}

Parameters parametersOf(const LocationScaleProblem& problem, const std::vector<double>& sigma2) {
  Parameters at;
  at.base = sigma2;
  for (std::size_t l = 0; l < sigma2.size(); ++l) {
    if (problem.fitted[l] && sigma2[l] > 0.0) {
      at.levels.push_back(l);
    }
  }
  return at;
}

std::vector<double> thetaOf(const Parameters& at, const std::vector<double>& gamma) {
  std::vector<double> theta;
  for (std::size_t l : at.levels) {
    theta.push_back(std::log(at.base[l]));
  }
  theta.insert(theta.end(), gamma.begin(), gamma.end());
  return theta;
}

// The profile's information in γ₁: the Schur complement A_γγ − A_γs·A_ss⁻¹·A_sγ of A = −H.
std::vector<double> profileInformation(const std::vector<double>& hessian, std::size_t s,
                                       std::size_t q) {
  const std::size_t d = s + q;
  std::vector<double> info(q * q);
  for (std::size_t a = 0; a < q; ++a) {
    for (std::size_t b = 0; b < q; ++b) {
      info[a * q + b] = -hessian[(s + a) * d + s + b];
    }
  }
  if (s == 0) {
    return info;
  }
  std::vector<double> ass(s * s);
  for (std::size_t a = 0; a < s; ++a) {
    for (std::size_t b = 0; b < s; ++b) {
      ass[a * s + b] = -hessian[a * d + b];
    }
  }
  const SpdFactor factor(std::move(ass), s, "section D: the information of the variances");
  for (std::size_t a = 0; a < q; ++a) {
    std::vector<double> column(s);
    for (std::size_t r = 0; r < s; ++r) {
      column[r] = -hessian[r * d + s + a];
    }
    const std::vector<double> solved = factor.solve(column);
    for (std::size_t b = 0; b < q; ++b) {
      double x = 0.0;
      for (std::size_t r = 0; r < s; ++r) {
        x += -hessian[(s + b) * d + r] * solved[r];
      }
      info[a * q + b] -= x;
    }
  }
  return info;
}

// The Newton step A⁻¹g, with A lifted by λI until it is positive definite (an ascent direction
// where the profile is not concave).
std::vector<double> newtonStep(std::vector<double> info, const std::vector<double>& g) {
  const std::size_t q = g.size();
  double largest = 0.0;
  for (std::size_t a = 0; a < q; ++a) {
    largest = std::max(largest, std::fabs(info[a * q + a]));
  }
  double lift = 0.0;
  for (int attempt = 0; attempt < 40; ++attempt) {
    std::vector<double> a = info;
    for (std::size_t j = 0; j < q; ++j) {
      a[j * q + j] += lift;
    }
    try {
      return SpdFactor(std::move(a), q, "the profile information").solve(g);
    } catch (const NumericalError&) {
      lift = lift == 0.0 ? 1e-6 * std::max(largest, 1.0) : 10.0 * lift;
    }
  }
  return std::vector<double>(q, 0.0);
}

// max over effects of zᵢ′γ minus min: how far apart γ puts the σ²ᵢ, in ln σ².
double spreadOf(const LocationScaleProblem& problem, const std::vector<double>& gamma) {
  double low = std::numeric_limits<double>::infinity();
  double high = -low;
  for (std::size_t i = 0; i < problem.k; ++i) {
    double x = 0.0;
    for (std::size_t j = 0; j < gamma.size(); ++j) {
      x += problem.z[j * problem.k + i] * gamma[j];
    }
    low = std::min(low, x);
    high = std::max(high, x);
  }
  return high - low;
}

// True when some σ²ᵢ = σ²_observation·wᵢ is below kNegligibleShare of its vᵢ, the diagonal of
// V it shares (read off [y | X]'s problem as the homoscedastic fit's sampling variances).
bool negligibleVariance(const LocationScaleProblem& problem, double observation,
                        const std::vector<double>& weights) {
  for (std::size_t i = 0; i < problem.k; ++i) {
    if (observation * weights[i] < kNegligibleShare * problem.variances[i]) {
      return true;
    }
  }
  return false;
}

struct Optimum {
  std::vector<double> gamma;
  VarianceFit fit;
  int steps = 0;
  bool converged = false;
};

// Newton steps on the profile ℓ(γ₁), each halved until ℓ rises.
Optimum maximiseProfile(const LocationScaleProblem& problem, ScaleSurface& surface) {
  const std::size_t q = problem.names.size();
  Optimum best;
  best.gamma.assign(q, 0.0);
  best.fit = problem.homoscedastic;
  for (; best.steps < kMaxSteps; ++best.steps) {
    if (best.fit.sigma2[problem.observationLevel] <= 0.0 ||
        spreadOf(problem, best.gamma) > kDivergentSpread) {
      return best;
    }
    const Parameters at = parametersOf(problem, best.fit.sigma2);
    std::vector<double> gradient;
    std::vector<double> hessian;
    differences(surface, at, thetaOf(at, best.gamma), kStepH, &gradient, &hessian);
    const std::size_t s = at.levels.size();
    const std::vector<double> g(gradient.begin() + static_cast<long>(s), gradient.end());
    std::vector<double> delta = newtonStep(profileInformation(hessian, s, q), g);
    double decrement = 0.0;
    for (std::size_t j = 0; j < q; ++j) {
      decrement += g[j] * delta[j];
    }
    // ℓ's rounding and a step below kSmallestStep of the σ²ᵢ's own scale: both the value and
    // the place of the maximum are as close as the differences resolve them.
    const double epsilon = std::max(1e-10, 1e-12 * std::fabs(best.fit.value.logLik));
    if (decrement < epsilon && spreadOf(problem, delta) < kSmallestStep) {
      best.converged = true;
      return best;
    }
    std::vector<double> move(q, 0.0);
    const double spread = spreadOf(problem, delta);
    const double shrink = spread > kLargestMove ? kLargestMove / spread : 1.0;
    bool rose = false;
    for (double t = shrink; t > 1e-8 && !rose; t /= 2.0) {
      std::vector<double> gamma = best.gamma;
      for (std::size_t j = 0; j < q; ++j) {
        gamma[j] += t * delta[j];
      }
      VarianceFit fit = surface.fitAt(gamma, best.fit.sigma2);
      if (fit.value.logLik > best.fit.value.logLik) {
        best.gamma = std::move(gamma);
        best.fit = std::move(fit);
        rose = true;
      }
    }
    if (!rose) {
      // No step raises ℓ beyond its rounding: the maximum, to what ℓ resolves.
      best.converged = decrement < 1e3 * epsilon;
      return best;
    }
  }
  return best;
}

// Cov(θ̂) = (−H)⁻¹ with H Richardson-extrapolated from steps h and h/2; NaN where −H is not
// positive definite.
std::vector<double> parameterCovariance(ScaleSurface& surface, const Parameters& at,
                                        const std::vector<double>& theta) {
  const std::size_t d = theta.size();
  std::vector<double> g1;
  std::vector<double> h1;
  std::vector<double> g2;
  std::vector<double> h2;
  differences(surface, at, theta, kFinalH, &g1, &h1);
  differences(surface, at, theta, kFinalH / 2.0, &g2, &h2);
  std::vector<double> information(d * d);
  for (std::size_t x = 0; x < d * d; ++x) {
    information[x] = -(4.0 * h2[x] - h1[x]) / 3.0;
  }
  try {
    return SpdFactor(std::move(information), d, "the observed information").inverse();
  } catch (const NumericalError&) {
    return std::vector<double>(d * d, std::numeric_limits<double>::quiet_NaN());
  }
}

ScaleCoefficient coefficient(std::string name, double estimate, double variance) {
  ScaleCoefficient c;
  c.name = std::move(name);
  c.estimate = estimate;
  c.se = variance > 0.0 ? std::sqrt(variance) : std::numeric_limits<double>::quiet_NaN();
  c.z = estimate / c.se;
  c.p = std::isnan(c.se) ? std::numeric_limits<double>::quiet_NaN() : twoSidedNormalP(c.z);
  c.lower = estimate - kNormal975 * c.se;
  c.upper = estimate + kNormal975 * c.se;
  return c;
}

}  // namespace

LocationScaleFit fitLocationScale(const LocationScaleProblem& problem) {
  assert(problem.fitted[problem.observationLevel] && "the observation level is fitted");
  const std::size_t q = problem.names.size();
  const std::size_t k = problem.k;
  // The columns about their means and in units of their sds: γ₁ then moves σ²ᵢ about the middle
  // of the data, not about z = 0, which may lie far outside it, and a column in large units
  // (an area in m²) takes steps of the same size as one in small units. The fit's γ̃ⱼ is γⱼ·sⱼ.
  LocationScaleProblem centred = problem;
  std::vector<double> means(q, 0.0);
  std::vector<double> sds(q, 0.0);
  for (std::size_t j = 0; j < q; ++j) {
    for (std::size_t i = 0; i < k; ++i) {
      means[j] += problem.z[j * k + i];
    }
    means[j] /= static_cast<double>(k);
    for (std::size_t i = 0; i < k; ++i) {
      const double d = problem.z[j * k + i] - means[j];
      sds[j] += d * d;
    }
    sds[j] = std::sqrt(sds[j] / static_cast<double>(k));
    if (!(sds[j] > 0.0)) {
      sds[j] = 1.0;  // a constant column is refused before the fit
    }
    for (std::size_t i = 0; i < k; ++i) {
      centred.z[j * k + i] = (problem.z[j * k + i] - means[j]) / sds[j];
    }
  }
  ScaleSurface surface(centred);
  const Optimum optimum = maximiseProfile(centred, surface);
  LocationScaleFit out;
  LocationScale& figures = out.figures;
  figures.steps = optimum.steps;
  figures.logLikHomoscedastic = problem.homoscedastic.value.logLik;
  figures.lrtDf = static_cast<int>(q);
  figures.lrt = std::max(0.0, 2.0 * (optimum.fit.value.logLik - figures.logLikHomoscedastic));
  figures.lrtP = chiprob(figures.lrt, static_cast<double>(q));
  out.weights = surface.weights(optimum.gamma);
  out.sigma2 = optimum.fit.sigma2;
  const double observation = optimum.fit.sigma2[problem.observationLevel];
  figures.diverged = !optimum.converged || observation <= 0.0 ||
                     spreadOf(centred, optimum.gamma) > kDivergentSpread ||
                     negligibleVariance(problem, observation, out.weights);

  // γ₀ = ln σ²_observation − z̄′γ₁; Cov(γ) = T·Cov(ln σ²_observation, γ₁)·T′.
  const Parameters at = parametersOf(centred, optimum.fit.sigma2);
  const std::size_t s = at.levels.size();
  const std::size_t d = s + q;
  std::vector<double> covariance(d * d, std::numeric_limits<double>::quiet_NaN());
  if (observation > 0.0) {
    covariance = parameterCovariance(surface, at, thetaOf(at, optimum.gamma));
  }
  const std::size_t o = static_cast<std::size_t>(
      std::find(at.levels.begin(), at.levels.end(), problem.observationLevel) - at.levels.begin());
  std::vector<double> t(q + 1, 0.0);  // row 0 of T: (1, −z̄ⱼ/sⱼ), on (ln σ², γ̃)
  t[0] = 1.0;
  for (std::size_t j = 0; j < q; ++j) {
    t[j + 1] = -means[j] / sds[j];
  }
  const auto index = [&](std::size_t a) { return a == 0 ? o : s + a - 1; };
  double interceptVariance = 0.0;
  double intercept = std::log(observation);
  for (std::size_t a = 0; a <= q; ++a) {
    for (std::size_t b = 0; b <= q; ++b) {
      interceptVariance += o < s ? t[a] * t[b] * covariance[index(a) * d + index(b)] : std::nan("");
    }
    if (a > 0) {
      intercept += t[a] * optimum.gamma[a - 1];
    }
  }
  figures.coefficients.push_back(coefficient("intercept", intercept, interceptVariance));
  for (std::size_t j = 0; j < q; ++j) {
    figures.coefficients.push_back(
        coefficient(problem.names[j], optimum.gamma[j] / sds[j],
                    covariance[(s + j) * d + s + j] / (sds[j] * sds[j])));
  }
  for (std::size_t i = 0; i < k; ++i) {
    figures.sigma2.push_back(observation * out.weights[i]);
  }
  figures.fits = surface.fits();
  return out;
}

}  // namespace sylvara
