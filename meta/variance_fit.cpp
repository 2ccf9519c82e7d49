#include "meta/variance_fit.h"

#include <nlopt.h>

#include <cassert>
#include <cmath>
#include <exception>
#include <limits>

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
  const nlopt_result result = nlopt_optimize(s.optimizer, theta.data(), &minimum);
  if (s.error) {
    std::rethrow_exception(s.error);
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

}  // namespace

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
    VarianceFit inside = maximiseLikelihood(surface, released, free, scale, control);
    inside.evaluations += onBoundary.evaluations;
    return inside;
  }
  VarianceFit fit = search(surface, start, free, scale, control);
  const auto small = [&](std::size_t l) {
    return free[l] && fit.sigma2[l] <= kBoundaryCandidate * scale;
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
    VarianceFit boundary = maximiseLikelihood(surface, atZero, held, scale, control);
    boundary.evaluations += fit.evaluations;
    if (boundary.converged && boundary.value.logLik >= fit.value.logLik - slack) {
      return boundary;
    }
    fit.evaluations = boundary.evaluations;
  }
  return fit;
}

}  // namespace sylvara
