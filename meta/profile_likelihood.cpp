#include "meta/profile_likelihood.h"

#include <algorithm>
#include <boost/math/tools/toms748_solve.hpp>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/errors.h"
#include "meta/spd_factor.h"
#include "stats/normal.h"

namespace sylvara {

namespace {

// An error δ in the other ln σ² moves ℓ_p by O(δ²): profile points maximised to 1e-6 carry
// the likelihood's own digits. Each start is extrapolated from the two points before it,
// hence a short first step.
constexpr double kPointTolerance = 1e-6;
constexpr double kPointStep = 0.1;
constexpr std::uintmax_t kRootSteps = 80;
// Ends are found to this tolerance on the coordinate of the search (ln σ² or √σ², relative),
// which moves 2(ℓ̂ − ℓ_p) at the end by a few times as much.
constexpr double kEndTolerance = 1e-10;

struct PointFailure {
  std::string why;
};

// The signed root deviance h(σ²ₗ) = sign(σ²ₗ − σ̂²ₗ)·√(2(ℓ̂ − ℓ_p(σ²ₗ))), nearly linear in a
// good coordinate (exactly, for a quadratic profile), so that a root finder needs few points
// to find h = ±z. Each point is warm-started from the nearest point already done.
class Profile {
 public:
  Profile(const LikelihoodSurface& surface, const VarianceFit& best, const std::vector<bool>& free,
          std::size_t level, double scale)
      : surface_(surface),
        free_(free),
        level_(level),
        scale_(scale),
        estimate_(best.sigma2[level]),
        maximum_(best.value.logLik) {
    free_[level] = false;
    points_.push_back({estimate_, best.sigma2});
  }

  double operator()(double sigma2) {
    std::vector<double> start = predicted(sigma2);
    start[level_] = sigma2;
    FitControl control;
    control.tolerance = kPointTolerance;
    control.initialStep = kPointStep;
    const VarianceFit fit = maximiseLikelihood(surface_, start, free_, scale_, control);
    evaluations_ += fit.evaluations;
    if (!fit.converged) {
      throw PointFailure{fit.failure};
    }
    points_.push_back({sigma2, fit.sigma2});
    const double h = deviance(sigma2, fit.value.logLik);
    // dℓ_p/dσ²ₗ is ∂ℓ/∂σ²ₗ at the point, the others being at their maximum given σ²ₗ; then
    // 2h·dh = −2·dℓ_p. Unknown where the fit ended without derivatives, or at h = 0.
    slope_ = fit.gradient.empty() || h == 0.0 ? std::nan("") : -fit.gradient[level_] / h;
    return h;
  }

  // dh/dσ²ₗ at the point evaluated last; NaN when unknown.
  double slope() const { return slope_; }

  // h at 0 from the restricted maximum.
  double known(const VarianceFit& atZero) {
    points_.push_back({0.0, atZero.sigma2});
    return deviance(0.0, atZero.value.logLik);
  }

  int evaluations() const { return evaluations_; }

 private:
  struct Point {
    double sigma2;
    std::vector<double> all;
  };

  double deviance(double sigma2, double logLik) const {
    const double root = std::sqrt(std::max(0.0, 2.0 * (maximum_ - logLik)));
    return sigma2 < estimate_ ? -root : root;
  }

  // The other variances at σ²ₗ: from the nearest point, moved along the line (in ln σ²) through
  // it and the next nearest when both are positive, by at most twice their distance.
  std::vector<double> predicted(double sigma2) const {
    const Point* first = &points_.front();
    const Point* second = nullptr;
    for (const Point& p : points_) {
      if (std::fabs(p.sigma2 - sigma2) < std::fabs(first->sigma2 - sigma2)) {
        second = first;
        first = &p;
      } else if (&p != first && (second == nullptr || std::fabs(p.sigma2 - sigma2) <
                                                          std::fabs(second->sigma2 - sigma2))) {
        second = &p;
      }
    }
    std::vector<double> start = first->all;
    if (second == nullptr || first->sigma2 == second->sigma2) {
      return start;
    }
    const double ratio =
        std::clamp((sigma2 - first->sigma2) / (first->sigma2 - second->sigma2), -1.0, 2.0);
    for (std::size_t l = 0; l < start.size(); ++l) {
      if (free_[l] && first->all[l] > 0.0 && second->all[l] > 0.0) {
        start[l] = first->all[l] * std::pow(first->all[l] / second->all[l], ratio);
      }
    }
    return start;
  }

  const LikelihoodSurface& surface_;
  std::vector<bool> free_;
  std::size_t level_;
  double scale_;
  double estimate_;
  double maximum_;
  std::vector<Point> points_;
  int evaluations_ = 0;
  double slope_ = std::nan("");
};

// The root of f between a and b, where f(a) and f(b) differ in sign, by TOMS 748; the search
// stops at a bracket narrower than `width`, or at an exact 0.
template <typename F>
double rootBetween(F f, double a, double b, double fa, double fb, double width) {
  const auto narrow = [width](double x, double y) { return std::fabs(y - x) <= width; };
  std::uintmax_t steps = kRootSteps;
  const std::pair<double, double> bracket =
      boost::math::tools::toms748_solve(f, a, b, fa, fb, narrow, steps);
  return 0.5 * (bracket.first + bracket.second);
}

// A value of a function along one coordinate with its slope there (NaN when unknown).
struct Sample {
  double x;
  double f;
  double slope;
};

// The root of f between two samples of opposite sign by Newton's steps from the better end,
// each kept inside the bracket (else the secant of its ends); stops at a step below `width`
// or at |f| ≤ kRootValue. Falls back to TOMS 748 when a slope is unknown.
template <typename F>
double newtonBetween(F f, Sample a, Sample b, double width) {
  constexpr double kRootValue = 1e-11;
  for (std::uintmax_t step = 0; step < kRootSteps; ++step) {
    Sample& near = std::fabs(a.f) <= std::fabs(b.f) ? a : b;
    if (!std::isfinite(near.slope) || near.slope == 0.0) {
      const auto value = [&](double x) { return f(x).f; };
      return rootBetween(value, std::min(a.x, b.x), std::max(a.x, b.x), a.x < b.x ? a.f : b.f,
                         a.x < b.x ? b.f : a.f, width);
    }
    double x = near.x - near.f / near.slope;
    const double low = std::min(a.x, b.x);
    const double high = std::max(a.x, b.x);
    if (!(x > low && x < high)) {
      x = a.x - a.f * (b.x - a.x) / (b.f - a.f);
    }
    const double moved = std::fabs(x - near.x);
    const Sample here = f(x);
    if (here.f == 0.0 || moved <= width || std::fabs(here.f) <= kRootValue) {
      return here.x;
    }
    // The next Newton step is within the tolerance: take it without another point.
    const double next = here.f / here.slope;
    if (std::isfinite(next) && std::fabs(next) <= width && here.x - next > low &&
        here.x - next < high) {
      return here.x - next;
    }
    ((here.f < 0.0) == (a.f < 0.0) ? a : b) = here;
  }
  return std::fabs(a.f) <= std::fabs(b.f) ? a.x : b.x;
}

// From a (where f < 0) outwards along x, in the direction of b − a, until f ≥ 0: each step
// is twice Newton's where the slope is known, else extrapolates the line through the last two
// samples past the root by at least `least`; at most `most`. Returns false when x passes
// `limit` first.
template <typename F>
bool bracket(F f, Sample& a, Sample& b, double least, double most, double limit) {
  const double direction = b.x > a.x ? 1.0 : -1.0;
  b = f(b.x);
  while (b.f < 0.0) {
    double step = most;
    if (std::isfinite(b.slope) && direction * b.slope > 0.0) {
      // Twice Newton's step, to pass the root by about as much as the step falls short of it.
      step = std::min(most, -2.0 * b.f / std::fabs(b.slope));
    } else if (b.f > a.f) {
      step = std::min(most, std::max(least, 1.2 * std::fabs(b.x - a.x) * (-b.f) / (b.f - a.f)));
    }
    a = b;
    const double next = b.x + direction * step;
    if (direction * (next - limit) > 0.0) {
      return false;
    }
    b = f(next);
  }
  return true;
}

// The distance in ln σ²ₗ from the estimate to either end of the Wald interval on ln σ²ₗ, from
// the average information at the maximum; `fallback` where there is none or it is singular.
double waldReach(const VarianceFit& best, const std::vector<bool>& free, std::size_t level,
                 double z, double fallback) {
  const std::size_t levels = best.sigma2.size();
  if (best.information.size() != levels * levels || !(best.sigma2[level] > 0.0)) {
    return fallback;
  }
  std::vector<std::size_t> moving;
  for (std::size_t l = 0; l < levels; ++l) {
    if (free[l] && best.sigma2[l] > 0.0) {
      moving.push_back(l);
    }
  }
  const std::size_t n = moving.size();
  std::vector<double> information(n * n);
  std::vector<double> unit(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    unit[i] = moving[i] == level ? 1.0 : 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      information[i * n + j] = best.information[moving[i] * levels + moving[j]];
    }
  }
  try {
    const std::vector<double> column =
        SpdFactor(std::move(information), n, "the average information").solve(unit);
    double variance = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      variance += unit[i] * column[i];
    }
    if (!(variance > 0.0)) {
      return fallback;
    }
    return std::clamp(z * std::sqrt(variance) / best.sigma2[level], 0.05, 3.0);
  } catch (const NumericalError&) {
    return fallback;
  }
}

}  // namespace

ProfileInterval profileInterval(const LikelihoodSurface& surface, const VarianceFit& best,
                                const std::vector<bool>& free, std::size_t level, double scale,
                                const VarianceFit* atZero) {
  assert(free[level] && "an interval of a free variance");
  ProfileInterval interval;
  Profile profile(surface, best, free, level, scale);
  const double estimate = best.sigma2[level];
  const double z = std::sqrt(kChiSquare1At95);
  const double nan = std::nan("");
  try {
    // On ln σ², where the profile is closest to quadratic, h is nearly linear: the first step
    // is the Wald interval's, and the distance to the lower end is the guess for the upper one.
    double reach = waldReach(best, free, level, z, 1.0);
    if (estimate > 0.0) {
      // Where the Wald interval ends well inside, h(0) < −z is taken for granted: h rises
      // from 0 to the estimate, and should it not, the search below finds no end above 0.
      const bool farFromZero = atZero == nullptr && reach < 0.5 * std::log(2.0);
      const double hZero = atZero != nullptr ? profile.known(*atZero)
                           : farFromZero     ? -std::numeric_limits<double>::infinity()
                                             : profile(0.0);
      if (hZero >= -z) {
        interval.lower = 0.0;
      } else {
        const auto below = [&](double t) {
          const double sigma2 = std::exp(t);
          const double h = profile(sigma2);
          return Sample{t, -(h + z), -profile.slope() * sigma2};
        };
        Sample a{std::log(estimate), -z, nan};
        Sample b{a.x - reach, 0.0, nan};
        // h(0) < −z, so some σ²ₗ > 0 ends the interval below.
        const double floor = std::log(kVarianceFloor * scale);
        if (bracket(below, a, b, 0.25, 3.0, floor)) {
          const double t = newtonBetween(below, b, a, kEndTolerance);
          interval.lower = std::exp(t);
          reach = std::log(estimate) - t;
        } else {
          interval.lower = 0.0;
        }
      }
    }
    const double ceiling = kVarianceCeiling * scale;
    bool bounded = false;
    if (estimate > 0.0) {
      const auto above = [&](double t) {
        const double sigma2 = std::exp(t);
        const double h = profile(sigma2);
        return Sample{t, h - z, profile.slope() * sigma2};
      };
      Sample a{std::log(estimate), -z, nan};
      Sample b{a.x + reach, 0.0, nan};
      bounded = bracket(above, a, b, 0.25, 3.0, std::log(ceiling));
      if (bounded) {
        interval.upper = std::exp(newtonBetween(above, a, b, kEndTolerance));
      }
    } else {
      // From a boundary estimate on √σ², on which the profile leaves 0 linearly.
      const auto above = [&](double r) {
        const double h = profile(r * r);
        return Sample{r, h - z, profile.slope() * 2.0 * r};
      };
      const double first = std::sqrt(1e-2 * scale);
      Sample a{0.0, -z, nan};
      Sample b{first, 0.0, nan};
      bounded = bracket(above, a, b, 0.25 * first, 1e3 * first, std::sqrt(ceiling));
      if (bounded) {
        const double r = newtonBetween(above, a, b, kEndTolerance * b.x);
        interval.upper = r * r;
      }
    }
    if (!bounded) {
      interval.upper = std::numeric_limits<double>::infinity();
    }
    interval.available = true;
  } catch (const PointFailure& failure) {
    interval.failure = failure.why;
  }
  interval.evaluations = profile.evaluations();
  return interval;
}

BoundaryTest boundaryTest(const LikelihoodSurface& surface, const VarianceFit& best,
                          const std::vector<bool>& free, std::size_t level, double scale) {
  BoundaryTest test;
  if (best.sigma2[level] == 0.0) {
    // The maximum lies on the boundary: the restricted model's maximum is the same point, and a
    // refit could only differ from it by rounding.
    test.restricted = best;
    return test;
  }
  std::vector<bool> held = free;
  held[level] = false;
  std::vector<double> start = best.sigma2;
  start[level] = 0.0;
  test.restricted = maximiseLikelihood(surface, start, held, scale);
  // The restricted maximum cannot lie above the full one; a hair above is rounding.
  test.statistic = std::max(0.0, 2.0 * (best.value.logLik - test.restricted.value.logLik));
  test.p = boundaryMixtureP(test.statistic);
  return test;
}

}  // namespace sylvara
