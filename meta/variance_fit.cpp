#include "meta/variance_fit.h"

#include <nlopt.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/errors.h"
#include "meta/spd_factor.h"

namespace sylvara {

namespace {

// A free variance below this multiple of the scale is tried at exactly 0.
constexpr double kBoundaryCandidate = 1e-4;

// The state NLopt's callback works on. Exceptions must not cross the library's C frames: the
// callback keeps the first one and stops the search, and it is rethrown afterwards.
struct Search {
  const LikelihoodSurface* surface = nullptr;
  nlopt_opt optimizer = nullptr;
  std::vector<double> sigma2;
  std::vector<std::size_t> freeLevels;
  std::exception_ptr error;
  int evaluations = 0;
  double bestLogLik = -std::numeric_limits<double>::infinity();
  std::vector<double> bestSigma2;
  LikelihoodValue bestValue;
};

double negativeLogLik(unsigned n, const double* theta, double* gradient, void* data) {
  Search& s = *static_cast<Search*>(data);
  assert(gradient == nullptr && "a derivative-free search");
  (void)gradient;
  try {
    for (unsigned i = 0; i < n; ++i) {
      s.sigma2[s.freeLevels[i]] = std::exp(theta[i]);
    }
    LikelihoodValue value = s.surface->at(s.sigma2);
    ++s.evaluations;
    const double logLik = value.logLik;
    if (!std::isfinite(logLik)) {
      return std::numeric_limits<double>::max();
    }
    if (logLik > s.bestLogLik) {
      s.bestLogLik = logLik;
      s.bestSigma2 = s.sigma2;
      s.bestValue = std::move(value);
    }
    return -logLik;
  } catch (...) {
    s.error = std::current_exception();
    nlopt_force_stop(s.optimizer);
    return std::numeric_limits<double>::max();
  }
}

// RAII for the library's optimizer object.
class Optimizer {
 public:
  explicit Optimizer(unsigned n) : opt_(nlopt_create(NLOPT_LN_BOBYQA, n)) {
    if (opt_ == nullptr) {
      throw std::bad_alloc();
    }
  }
  ~Optimizer() { nlopt_destroy(opt_); }
  Optimizer(const Optimizer&) = delete;
  Optimizer& operator=(const Optimizer&) = delete;
  nlopt_opt get() const { return opt_; }

 private:
  nlopt_opt opt_;
};

constexpr int kMaxSteps = 50;
constexpr int kMaxHalvings = 30;
constexpr double kLogLikChange = 1e-10;
constexpr double kLogLikRounding = 1e-12;  // relative

// The free levels a step moves: those inside, and those at 0 whose gradient points inside.
std::vector<std::size_t> movingLevels(const std::vector<double>& sigma2,
                                      const std::vector<double>& gradient,
                                      const std::vector<bool>& free) {
  std::vector<std::size_t> moving;
  for (std::size_t l = 0; l < free.size(); ++l) {
    if (free[l] && (sigma2[l] > 0.0 || gradient[l] > 0.0)) {
      moving.push_back(l);
    }
  }
  return moving;
}

// max σ²·|∂ℓ/∂σ²| over the free levels, the gradient in ln σ²; infinite while a variance at 0
// has a gradient that points inside.
double scaledGradient(const std::vector<double>& sigma2, const std::vector<double>& gradient,
                      const std::vector<bool>& free) {
  double largest = 0.0;
  for (std::size_t l = 0; l < free.size(); ++l) {
    if (!free[l]) {
      continue;
    }
    if (sigma2[l] == 0.0 && gradient[l] > 0.0) {
      return std::numeric_limits<double>::infinity();
    }
    largest = std::max(largest, std::fabs(sigma2[l] * gradient[l]));
  }
  return largest;
}

// The Newton step AI⁻¹∇ℓ on the moving levels; nullopt when the information is singular.
std::optional<std::vector<double>> newtonStep(const LikelihoodDerivatives& d,
                                              const std::vector<std::size_t>& moving) {
  const std::size_t n = moving.size();
  const std::size_t levels = d.gradient.size();
  std::vector<double> information(n * n);
  std::vector<double> gradient(n);
  for (std::size_t i = 0; i < n; ++i) {
    gradient[i] = d.gradient[moving[i]];
    for (std::size_t j = 0; j < n; ++j) {
      information[i * n + j] = d.information[moving[i] * levels + moving[j]];
    }
  }
  try {
    return SpdFactor(std::move(information), n, "the average information").solve(gradient);
  } catch (const NumericalError&) {
    return std::nullopt;
  }
}

// One BOBYQA search over the free levels, without the boundary step.
VarianceFit search(const LikelihoodSurface& surface, const std::vector<double>& start,
                   const std::vector<bool>& free, double scale, const FitControl& control) {
  Search s;
  s.surface = &surface;
  s.sigma2 = start;
  for (std::size_t l = 0; l < free.size(); ++l) {
    if (free[l]) {
      s.freeLevels.push_back(l);
    }
  }
  VarianceFit fit;
  if (s.freeLevels.empty()) {
    fit.sigma2 = start;
    fit.value = surface.at(start);
    fit.evaluations = 1;
    fit.converged = std::isfinite(fit.value.logLik);
    if (!fit.converged) {
      fit.failure = "the log-likelihood is not finite";
    }
    return fit;
  }
  const unsigned n = static_cast<unsigned>(s.freeLevels.size());
  const double lowest = std::log(kVarianceFloor * scale);
  const double highest = std::log(kVarianceCeiling * scale);
  std::vector<double> theta(n);
  std::vector<double> lower(n, lowest);
  std::vector<double> upper(n, highest);
  std::vector<double> step(n, control.initialStep);
  for (unsigned i = 0; i < n; ++i) {
    const double value = start[s.freeLevels[i]];
    theta[i] = std::min(std::max(std::log(value), lowest), highest);
  }
  Optimizer optimizer(n);
  s.optimizer = optimizer.get();
  nlopt_set_min_objective(s.optimizer, negativeLogLik, &s);
  nlopt_set_lower_bounds(s.optimizer, lower.data());
  nlopt_set_upper_bounds(s.optimizer, upper.data());
  nlopt_set_xtol_abs1(s.optimizer, control.tolerance);
  nlopt_set_initial_step(s.optimizer, step.data());
  nlopt_set_maxeval(s.optimizer, control.maxEvaluations);
  double minimum = 0.0;
  nlopt_result result = nlopt_optimize(s.optimizer, theta.data(), &minimum);
  if (s.error) {
    std::rethrow_exception(s.error);
  }
  // Stopped by rounding errors: the trust region cannot shrink further. A fresh search from the
  // best point tells a top reached to working precision (it gains nothing more) from a search
  // cut short.
  for (int restart = 0;
       restart < 2 && result == NLOPT_ROUNDOFF_LIMITED && std::isfinite(s.bestLogLik); ++restart) {
    const double before = s.bestLogLik;
    for (unsigned i = 0; i < n; ++i) {
      theta[i] = std::min(std::max(std::log(s.bestSigma2[s.freeLevels[i]]), lowest), highest);
    }
    result = nlopt_optimize(s.optimizer, theta.data(), &minimum);
    if (s.error) {
      std::rethrow_exception(s.error);
    }
    if (result == NLOPT_ROUNDOFF_LIMITED && s.bestLogLik <= before + 1e-12 * std::fabs(before)) {
      result = NLOPT_XTOL_REACHED;
    }
  }
  fit.evaluations = s.evaluations;
  if (!std::isfinite(s.bestLogLik)) {
    fit.failure = "the log-likelihood is not finite anywhere the search went";
    return fit;
  }
  fit.sigma2 = s.bestSigma2;
  fit.value = std::move(s.bestValue);
  if (result == NLOPT_MAXEVAL_REACHED) {
    fit.failure = "no convergence within " + std::to_string(control.maxEvaluations) +
                  " likelihood evaluations";
    fit.stalled = true;
  } else if (result == NLOPT_ROUNDOFF_LIMITED) {
    fit.failure = "the search was stopped by rounding errors";
    fit.stalled = true;
  } else if (result < 0) {
    fit.failure = "the search failed (code " + std::to_string(static_cast<int>(result)) + ")";
  } else {
    for (std::size_t l : s.freeLevels) {
      if (std::log(fit.sigma2[l]) > highest - 1.0) {
        fit.failure = "a variance grows without bound";
        fit.unbounded = l;
      }
    }
  }
  fit.converged = fit.failure.empty();
  return fit;
}

// The maximisation of one set of free levels: average-information steps when asked for and
// offered, the search from their best point when they fail.
VarianceFit maximise(const LikelihoodSurface& surface, const std::vector<double>& start,
                     const std::vector<bool>& free, double scale, const FitControl& control) {
  if (!control.averageInformation || !surface.offersDerivatives()) {
    return search(surface, start, free, scale, control);
  }
  int explored = 0;
  std::vector<double> from = start;
  if (control.explore > 0.0) {
    FitControl coarse = control;
    coarse.tolerance = control.explore;
    const VarianceFit first = search(surface, start, free, scale, coarse);
    explored = first.evaluations;
    if (!first.sigma2.empty()) {
      from = first.sigma2;
    }
  }
  VarianceFit steps = averageInformationFit(surface, from, free, scale, control);
  steps.evaluations += explored;
  if (steps.converged) {
    return steps;
  }
  VarianceFit fit = search(surface, steps.sigma2, free, scale, control);
  fit.evaluations += steps.evaluations;
  fit.steps = steps.steps;
  return fit;
}

}  // namespace

VarianceFit averageInformationFit(const LikelihoodSurface& surface,
                                  const std::vector<double>& start, const std::vector<bool>& free,
                                  double scale, const FitControl& control) {
  assert(start.size() == surface.levelCount() && free.size() == start.size() &&
         "one start value and one flag per level");
  VarianceFit fit;
  fit.method = FitMethod::kAverageInformation;
  if (!surface.offersDerivatives()) {
    fit.failure = "the covariance offers no derivatives";
    return fit;
  }
  fit.sigma2 = start;
  for (std::size_t l = 0; l < free.size(); ++l) {
    if (free[l]) {
      fit.sigma2[l] = std::max(fit.sigma2[l], 0.0);
    }
  }
  LikelihoodDerivatives here = *surface.derivativesAt(fit.sigma2);
  fit.evaluations = 1;
  const auto finish = [&](std::string failure) {
    fit.value = std::move(here.value);
    fit.gradient = std::move(here.gradient);
    fit.information = std::move(here.information);
    fit.failure = std::move(failure);
    fit.converged = fit.failure.empty();
    return fit;
  };
  if (!std::isfinite(here.value.logLik)) {
    return finish("the log-likelihood is not finite");
  }
  const double highest = kVarianceCeiling * scale;
  while (true) {
    const std::vector<std::size_t> moving = movingLevels(fit.sigma2, here.gradient, free);
    if (moving.empty()) {
      return finish("");
    }
    if (fit.steps >= kMaxSteps) {
      return finish("no convergence within " + std::to_string(kMaxSteps) +
                    " average-information steps");
    }
    const std::optional<std::vector<double>> delta = newtonStep(here, moving);
    if (!delta) {
      return finish("the average information is singular");
    }
    double predicted = 0.0;  // ∇ℓ′δ, twice the rise the quadratic model expects
    for (std::size_t i = 0; i < moving.size(); ++i) {
      predicted += here.gradient[moving[i]] * (*delta)[i];
    }
    // ℓ sums k terms, so its rounding grows with |ℓ|; a rise below `noise` cannot be told from
    // it. At the top already when a full step expects to gain less than that and the gradient
    // is flat or the step would move no variance by more than the tolerance: a well-started fit
    // (a profile point next to the last) then takes no step.
    const double noise =
        std::max(kLogLikChange, kLogLikRounding * (1.0 + std::fabs(here.value.logLik)));
    double nextStep = 0.0;  // the full step's largest change relative to its variance
    for (std::size_t i = 0; i < moving.size(); ++i) {
      const double size = std::max(fit.sigma2[moving[i]], kVarianceFloor * scale);
      nextStep = std::max(nextStep, std::fabs((*delta)[i]) / size);
    }
    const bool flat = scaledGradient(fit.sigma2, here.gradient, free) < control.tolerance;
    if (predicted < 2.0 * noise && (flat || nextStep < control.tolerance)) {
      return finish("");
    }
    // Near the top rounding hides what the quadratic model expects a full step to gain; there
    // the full step may lose that much.
    const double slack = predicted < 2.0 * noise ? noise : 0.0;
    std::optional<LikelihoodDerivatives> next;
    std::vector<double> trial;
    double alpha = 1.0;
    int halving = 0;
    for (; halving < kMaxHalvings; ++halving, alpha *= 0.5) {
      trial = fit.sigma2;
      for (std::size_t i = 0; i < moving.size(); ++i) {
        const std::size_t l = moving[i];
        trial[l] = std::max(0.0, fit.sigma2[l] + alpha * (*delta)[i]);
        if (trial[l] > highest) {
          fit.unbounded = l;
          return finish("a variance grows without bound");
        }
      }
      try {
        next = surface.derivativesAt(trial);
      } catch (const NumericalError&) {
        next.reset();  // V singular out there: a shorter step
      }
      ++fit.evaluations;
      const double floor = here.value.logLik - (halving == 0 ? slack : 0.0);
      if (next && std::isfinite(next->value.logLik) && next->value.logLik >= floor) {
        break;
      }
      next.reset();
    }
    if (!next) {
      return finish("no step raises the likelihood");
    }
    ++fit.steps;
    double relativeStep = 0.0;
    for (std::size_t l : moving) {
      const double size = std::max({fit.sigma2[l], trial[l], kVarianceFloor * scale});
      relativeStep = std::max(relativeStep, std::fabs(trial[l] - fit.sigma2[l]) / size);
    }
    const double rise = next->value.logLik - here.value.logLik;
    fit.sigma2 = std::move(trial);
    here = std::move(*next);
    if (std::fabs(rise) < noise &&
        (scaledGradient(fit.sigma2, here.gradient, free) < control.tolerance ||
         (halving == 0 && relativeStep < control.tolerance))) {
      return finish("");
    }
  }
}

VarianceFit maximiseLikelihood(const LikelihoodSurface& surface, const std::vector<double>& start,
                               const std::vector<bool>& free, double scale,
                               const FitControl& control) {
  assert(start.size() == surface.levelCount() && free.size() == start.size() &&
         "one start value and one flag per level");
  assert(scale > 0.0 && "a positive variance scale");
  // A free variance that starts at 0 (a warm start from a boundary maximum) is first held
  // there; a step off the boundary that raises ℓ releases it.
  std::vector<bool> heldAtZero = free;
  bool anyAtZero = false;
  for (std::size_t l = 0; l < free.size(); ++l) {
    if (free[l] && start[l] == 0.0) {
      heldAtZero[l] = false;
      anyAtZero = true;
    }
  }
  if (anyAtZero) {
    VarianceFit onBoundary = maximiseLikelihood(surface, start, heldAtZero, scale, control);
    FitControl near = control;
    near.explore = 0.0;  // the boundary maximum's neighbourhood
    if (!onBoundary.converged) {
      return onBoundary;
    }
    const double slack = 1e-9 + 1e-12 * std::fabs(onBoundary.value.logLik);
    std::vector<double> released = onBoundary.sigma2;
    bool release = false;
    for (std::size_t l = 0; l < free.size(); ++l) {
      if (free[l] && !heldAtZero[l]) {
        std::vector<double> probe = onBoundary.sigma2;
        probe[l] = kBoundaryCandidate * scale;
        ++onBoundary.evaluations;
        if (surface.at(probe).logLik > onBoundary.value.logLik + slack) {
          released[l] = probe[l];
          release = true;
        }
      }
    }
    if (!release) {
      return onBoundary;
    }
    VarianceFit inside = maximiseLikelihood(surface, released, free, scale, near);
    inside.evaluations += onBoundary.evaluations;
    inside.steps += onBoundary.steps;
    return inside;
  }
  VarianceFit fit = maximise(surface, start, free, scale, control);
  // A variance the steps took to exactly 0 is a boundary maximum already.
  const auto small = [&](std::size_t l) {
    return free[l] && fit.sigma2[l] > 0.0 && fit.sigma2[l] <= kBoundaryCandidate * scale;
  };
  bool anySmall = false;
  for (std::size_t l = 0; l < free.size(); ++l) {
    anySmall = anySmall || small(l);
  }
  // ℓ is flat in ln σ² as σ² → 0, so a search that wants 0 stops at some small value, or
  // crawls along that flat valley until its evaluations or its arithmetic run out; held at 0
  // with the others re-maximised, the boundary is the maximum when ℓ does not drop. A stalled
  // search counts only when such a boundary fit succeeds.
  if (!fit.converged && !(fit.stalled && anySmall)) {
    return fit;
  }
  const double slack = 1e-9 + 1e-12 * std::fabs(fit.value.logLik);
  for (std::size_t l = 0; l < free.size(); ++l) {
    if (!small(l)) {
      continue;
    }
    std::vector<bool> held = free;
    held[l] = false;
    std::vector<double> atZero = fit.sigma2;
    atZero[l] = 0.0;
    FitControl near = control;
    near.explore = 0.0;
    VarianceFit boundary = maximiseLikelihood(surface, atZero, held, scale, near);
    boundary.evaluations += fit.evaluations;
    boundary.steps += fit.steps;
    if (boundary.converged && boundary.value.logLik >= fit.value.logLik - slack) {
      return boundary;
    }
    fit.evaluations = boundary.evaluations;
    fit.steps = boundary.steps;
  }
  return fit;
}

}  // namespace sylvara
