#include "meta/profile_likelihood.h"

#include <algorithm>
#include <boost/math/tools/toms748_solve.hpp>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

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
    return deviance(sigma2, fit.value.logLik);
  }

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

// From a (where f < 0) outwards along x, in the direction of b − a, until f ≥ 0: each step
// extrapolates the line through the last two points past the root, by at least `least` and at
// most `most`. Returns false when x passes `limit` first.
template <typename F>
bool bracket(F f, double& a, double& fa, double& b, double& fb, double least, double most,
             double limit) {
  const double direction = b > a ? 1.0 : -1.0;
  fb = f(b);
  while (fb < 0.0) {
    double step = most;
    if (fb > fa) {
      step = std::min(most, std::max(least, 1.2 * std::fabs(b - a) * (-fb) / (fb - fa)));
    }
    a = b;
    fa = fb;
    b += direction * step;
    if (direction * (b - limit) > 0.0) {
      return false;
    }
    fb = f(b);
  }
  return true;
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
  try {
    // On ln σ², where the profile is closest to quadratic, h is nearly linear: the first step
    // is 1, and the distance to the lower end is the guess for the upper one.
    double reach = 1.0;
    if (estimate > 0.0) {
      const double hZero = atZero != nullptr ? profile.known(*atZero) : profile(0.0);
      if (hZero >= -z) {
        interval.lower = 0.0;
      } else {
        const auto below = [&](double t) { return -(profile(std::exp(t)) + z); };
        double a = std::log(estimate);
        double fa = -z;
        double b = a - reach;
        double fb = 0.0;
        // h(0) < −z, so some σ²ₗ > 0 ends the interval below.
        const double floor = std::log(kVarianceFloor * scale);
        if (bracket(below, a, fa, b, fb, 0.25, 3.0, floor)) {
          const double t = rootBetween(below, b, a, fb, fa, kEndTolerance);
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
      const auto above = [&](double t) { return profile(std::exp(t)) - z; };
      double a = std::log(estimate);
      double fa = -z;
      double b = a + reach;
      double fb = 0.0;
      bounded = bracket(above, a, fa, b, fb, 0.25, 3.0, std::log(ceiling));
      if (bounded) {
        interval.upper = std::exp(rootBetween(above, a, b, fa, fb, kEndTolerance));
      }
    } else {
      // From a boundary estimate on √σ², on which the profile leaves 0 linearly.
      const auto above = [&](double s) { return profile(s * s) - z; };
      const double first = std::sqrt(1e-2 * scale);
      double a = 0.0;
      double fa = -z;
      double b = first;
      double fb = 0.0;
      bounded = bracket(above, a, fa, b, fb, 0.25 * first, 1e3 * first, std::sqrt(ceiling));
      if (bounded) {
        const double s = rootBetween(above, a, b, fa, fb, kEndTolerance * b);
        interval.upper = s * s;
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
