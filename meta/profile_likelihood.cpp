#include "meta/profile_likelihood.h"

#include <boost/math/tools/toms748_solve.hpp>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "stats/normal.h"

namespace sylvara {

namespace {

// A profile point needs far less precision than the maximum: an error δ in the other ln σ²
// moves ℓ_p by O(δ²), and the root finder stops at 2⁻²⁰ relative.
constexpr double kPointTolerance = 1e-6;
constexpr double kPointStep = 0.3;
constexpr int kRootBits = 20;
constexpr std::uintmax_t kRootSteps = 60;
// The upper end is bracketed by steps of this factor above the estimate.
constexpr double kBracketFactor = 4.0;

struct PointFailure {
  std::string why;
};

// ℓ_p(σ²ₗ) − (ℓ̂ − χ²₁,₀.₉₅/2), each point warm-started from the nearest point already done.
class Profile {
 public:
  Profile(const LikelihoodSurface& surface, const VarianceFit& best, const std::vector<bool>& free,
          std::size_t level, double scale)
      : surface_(surface),
        free_(free),
        level_(level),
        scale_(scale),
        cut_(best.value.logLik - 0.5 * kChiSquare1At95) {
    free_[level] = false;
    points_.push_back({best.sigma2[level], best.sigma2});
  }

  double operator()(double sigma2) {
    std::vector<double> start = nearest(sigma2);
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
    return fit.value.logLik - cut_;
  }

  // The known value at 0: the restricted maximum.
  double known(const VarianceFit& atZero) {
    points_.push_back({0.0, atZero.sigma2});
    return atZero.value.logLik - cut_;
  }

  double cutDistance(const VarianceFit& best) const { return best.value.logLik - cut_; }
  int evaluations() const { return evaluations_; }

 private:
  struct Point {
    double sigma2;
    std::vector<double> all;
  };

  const std::vector<double>& nearest(double sigma2) const {
    const Point* closest = &points_.front();
    for (const Point& p : points_) {
      if (std::fabs(p.sigma2 - sigma2) < std::fabs(closest->sigma2 - sigma2)) {
        closest = &p;
      }
    }
    return closest->all;
  }

  const LikelihoodSurface& surface_;
  std::vector<bool> free_;
  std::size_t level_;
  double scale_;
  double cut_;
  std::vector<Point> points_;
  int evaluations_ = 0;
};

// The root of f between a and b, where f(a) > 0 > f(b) (or the reverse).
template <typename F>
double rootBetween(F f, double a, double b, double fa, double fb) {
  std::uintmax_t steps = kRootSteps;
  const std::pair<double, double> bracket = boost::math::tools::toms748_solve(
      f, a, b, fa, fb, boost::math::tools::eps_tolerance<double>(kRootBits), steps);
  return 0.5 * (bracket.first + bracket.second);
}

}  // namespace

ProfileInterval profileInterval(const LikelihoodSurface& surface, const VarianceFit& best,
                                const std::vector<bool>& free, std::size_t level, double scale,
                                const VarianceFit* atZero) {
  assert(free[level] && "an interval of a free variance");
  ProfileInterval interval;
  Profile profile(surface, best, free, level, scale);
  const double estimate = best.sigma2[level];
  const double atEstimate = profile.cutDistance(best);
  try {
    if (estimate > 0.0) {
      const double fZero = atZero != nullptr ? profile.known(*atZero) : profile(0.0);
      interval.lower = fZero >= 0.0 ? 0.0 : rootBetween(profile, 0.0, estimate, fZero, atEstimate);
    }
    // Above the estimate the profile falls off on a log scale: steps by a factor, then the
    // root in ln σ².
    double a = estimate;
    double fa = atEstimate;
    double b = estimate > 0.0 ? kBracketFactor * estimate : 1e-2 * scale;
    const double highest = kVarianceCeiling * scale;
    double fb = profile(b);
    while (fb >= 0.0 && b < highest) {
      a = b;
      fa = fb;
      b *= kBracketFactor;
      fb = profile(b);
    }
    if (fb >= 0.0) {
      interval.upper = std::numeric_limits<double>::infinity();
    } else if (a == 0.0) {
      interval.upper = rootBetween(profile, a, b, fa, fb);
    } else {
      const auto inLog = [&profile](double t) { return profile(std::exp(t)); };
      interval.upper = std::exp(rootBetween(inLog, std::log(a), std::log(b), fa, fb));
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
