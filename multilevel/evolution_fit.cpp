#include "multilevel/evolution_fit.h"

#include <algorithm>
#include <boost/math/tools/minima.hpp>
#include <boost/math/tools/roots.hpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/errors.h"
#include "phylogeny/branch_transform.h"
#include "phylogeny/tree_queries.h"
#include "stats/chi_square.h"
#include "stats/normal.h"
#include "tree_class/tree_index.h"

namespace sylvara {

namespace {

// χ²₁,₀.₉₅/2: the profile interval's drop from ℓ̂.
constexpr double kProfileDrop = 3.841458820694124 / 2.0;
// A profile whose ends lie this close to ℓ̂ says nothing about θ.
constexpr double kFlatProfile = 0.01;
// α·T at the top of α's interval: correlations exp(−α·d) of tips T apart below e^{−300}, and
// shared paths e^{2α(t−T)} still far above the smallest double.
constexpr double kLargestAlphaHeight = 300.0;

BranchTransform transformOf(EvolutionModel model) {
  switch (model) {
    case EvolutionModel::kLambda:
      return BranchTransform::kLambda;
    case EvolutionModel::kKappa:
      return BranchTransform::kKappa;
    case EvolutionModel::kDelta:
      return BranchTransform::kDelta;
    default:
      return BranchTransform::kOrnsteinUhlenbeck;
  }
}

double treeHeight(const PhyloTree& phylogeny) {
  const TreeIndex index(phylogeny);
  double height = 0.0;
  for (std::size_t t = 0; t < index.tipCount(); ++t) {
    height = std::max(height, index.rootDistance(index.tipNode(t)));
  }
  return height;
}

std::string figure(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", x);
  return text;
}

// ℓ_p along the search variable u: θ = u, or α = (e^u − 1)/T for OU, whose profile changes
// on the scale of α·T's order of magnitude.
class Profile {
 public:
  Profile(const PhyloTree& phylogeny, const MultilevelData& data, const MultilevelOptions& options,
          EvolutionModel model, const std::vector<double>& start)
      : phylogeny_(phylogeny),
        data_(data),
        options_(options),
        model_(model),
        height_(treeHeight(phylogeny)) {
    options_.intervals = false;
    options_.phylogenyTest = false;
    options_.robust.reset();
    options_.start = start;
  }

  double theta(double u) const {
    return model_ == EvolutionModel::kOrnsteinUhlenbeck ? std::expm1(u) / height_ : u;
  }
  double searchValue(double theta) const {
    return model_ == EvolutionModel::kOrnsteinUhlenbeck ? std::log1p(theta * height_) : theta;
  }
  PhyloTree tree(double u) const {
    return transformedTree(phylogeny_, transformOf(model_), theta(u));
  }

  // ℓ_p at u, −∞ where the variances' fit fails there; each fit starts from the last one's.
  // Within kTie of the best so far, Brownian motion's value (θ = 1) or a bound is kept as the
  // maximum: a plateau (λ against the species level on an ultrametric tree) then reports the
  // model it extends, and a maximum at a bound the bound, not wherever the search stopped.
  void setBounds(double a, double b) {
    a_ = a;
    b_ = b;
  }
  bool preferred(double u) const {
    return u == a_ || u == b_ || (model_ != EvolutionModel::kOrnsteinUhlenbeck && u == 1.0);
  }

  double operator()(double u) {
    constexpr double kTie = 1e-6;
    ++evaluations_;
    try {
      const MultilevelResult fit = multilevelMetaAnalysis(tree(u), data_, options_);
      options_.start = fit.sigma2;
      if (preferred(u) ? fit.logLik > best_ - kTie
                       : fit.logLik > best_ + (preferred(bestU_) ? kTie : 0.0)) {
        best_ = fit.logLik;
        bestU_ = u;
        bestStart_ = fit.sigma2;
      }
      return fit.logLik;
    } catch (const NumericalError&) {
      return -std::numeric_limits<double>::infinity();
    }
  }

  // The next fit starts from the best one's variances: the variances' likelihood may have
  // several maxima, and a chain of warm starts can drift onto a lower one.
  void restart() { options_.start = bestStart_; }

  int evaluations() const { return evaluations_; }
  double best() const { return best_; }
  double bestU() const { return bestU_; }
  const std::vector<double>& bestStart() const { return bestStart_; }

 private:
  const PhyloTree& phylogeny_;
  const MultilevelData& data_;
  MultilevelOptions options_;
  EvolutionModel model_;
  double height_;
  int evaluations_ = 0;
  double best_ = -std::numeric_limits<double>::infinity();
  double bestU_ = -1.0;
  double a_ = 0.0;  // the search's interval, whose ends are preferred on near-ties
  double b_ = 0.0;
  std::vector<double> bestStart_;
};

// The u between `inner` (the maximum) and `outer` (a bound) where ℓ_p falls to `cut`: `outer`
// when ℓ_p there, refitted from near the maximum, stays above it (a variance fit from farther
// away may have stopped on a lower maximum of its own); empty when the root cannot be found.
std::optional<double> crossing(Profile& profile, double inner, double outer, double cut) {
  // Every point from the maximum's variances, so that ℓ_p does not depend on the path there.
  const auto drop = [&](double u) {
    profile.restart();
    return profile(u) - cut;
  };
  try {
    const double atInner = drop(inner);
    const double atOuter = drop(outer);
    if (atOuter >= 0.0) {
      return outer;
    }
    if (!(atInner > 0.0) || !std::isfinite(atOuter)) {
      return std::nullopt;
    }
    std::uintmax_t iterations = 60;
    const auto bracket = boost::math::tools::toms748_solve(
        drop, std::min(inner, outer), std::max(inner, outer), inner < outer ? atInner : atOuter,
        inner < outer ? atOuter : atInner, boost::math::tools::eps_tolerance<double>(20),
        iterations);
    return 0.5 * (bracket.first + bracket.second);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Refits at θ̂ with every figure `options` asks for; θ counts among the parameters.
MultilevelResult finalFit(const PhyloTree& tree, const MultilevelData& data,
                          MultilevelOptions options, const std::vector<double>& start) {
  options.start = start;
  MultilevelResult result = multilevelMetaAnalysis(tree, data, options);
  const double parameters = (result.aic - result.deviance) / 2.0 + 1.0;
  const double m = static_cast<double>(result.coefficients.size());
  const double k = static_cast<double>(result.effects);
  const double n = result.method == Estimation::kReml ? k - m : k;
  result.aic = result.deviance + 2.0 * parameters;
  result.bic = result.deviance + parameters * std::log(n);
  const double nc = std::max(n, parameters + 2.0);
  result.aicc = result.deviance + 2.0 * parameters * nc / (nc - parameters - 1.0);
  return result;
}

// Whether Brownian motion is the limit of the stationary OU fit as α → 0. Then
// σ²·exp(−α·d_ij) = σ²·(1 − α·d_ij + O(α²)), and with σ² = s/(2α) it is s/(2α) − (s/2)·d_ij;
// on a tree whose tips share one height T, −d_ij/2 = t_ij − T, Brownian motion's shared paths
// less a constant. A constant added to every covariance leaves the restricted likelihood
// unchanged while the fixed effects hold the intercept (section D's always do), so the REML
// profile tends to Brownian motion's maximum and α = 0 is a boundary. The full likelihood keeps
// the constant's determinant, and on other trees the heights do not cancel: no nesting.
bool ornsteinUhlenbeckNestsBrownian(const PhyloTree& phylogeny, const MultilevelOptions& options) {
  return options.method == Estimation::kReml && isUltrametric(phylogeny);
}

}  // namespace

void evolutionBounds(const PhyloTree& phylogeny, const EvolutionRequest& request, double* lower,
                     double* upper) {
  switch (request.model) {
    case EvolutionModel::kLambda: {
      *lower = 0.0;
      const double largest = largestLambda(phylogeny);
      *upper = request.lambdaAboveOne && std::isfinite(largest) ? std::max(1.0, largest) : 1.0;
      return;
    }
    case EvolutionModel::kKappa:
    case EvolutionModel::kDelta:
      *lower = 1e-6;
      *upper = 3.0;
      return;
    default:
      *lower = 0.0;
      *upper = kLargestAlphaHeight / treeHeight(phylogeny);
  }
}

EvolutionOutcome fitEvolution(const PhyloTree& phylogeny, const MultilevelData& data,
                              const MultilevelOptions& options, const EvolutionRequest& request,
                              const MultilevelResult& brownian) {
  EvolutionSummary summary;
  summary.model = request.model;
  summary.logLikBrownian = brownian.logLik;
  evolutionBounds(phylogeny, request, &summary.lowerBound, &summary.upperBound);
  Profile profile(phylogeny, data, options, request.model, brownian.sigma2);
  const double a = profile.searchValue(summary.lowerBound);
  const double b = profile.searchValue(summary.upperBound);
  profile.setBounds(a, b);
  double atA = profile(a);
  double atB = profile(b);
  if (request.model != EvolutionModel::kOrnsteinUhlenbeck && a < 1.0 && 1.0 < b) {
    profile(1.0);
  }
  boost::math::tools::brent_find_minima([&](double u) { return -profile(u); }, a, b, 20);
  // The ends again, warm-started from near the maximum: the first fits there started from
  // Brownian motion's variances and may have stopped on a lower maximum of their own.
  profile.restart();
  const double atAAgain = profile(a);
  profile.restart();
  const double atBAgain = profile(b);
  atA = std::max(atA, atAAgain);
  atB = std::max(atB, atBAgain);
  const double best = profile.best();
  const double u = profile.bestU();
  const char* parameter = evolutionParameterName(request.model);
  if (best - std::min(atA, atB) < kFlatProfile) {
    summary.identified = false;
    summary.evaluations = profile.evaluations();
    EvolutionOutcome outcome{brownian, phylogeny};
    outcome.result.modelNotices.push_back(
        {std::string("section D: the likelihood is flat in ") + parameter + ": its profile at " +
             figure(summary.lowerBound) + " and " + figure(summary.upperBound) + " lies within " +
             figure(kFlatProfile) + " of its maximum (logLik " + figure(atA) + " and " +
             figure(atB) + " against " + figure(best) + "), so the data cannot estimate it",
         "Fitted Brownian motion"});
    outcome.result.evolution = summary;
    return outcome;
  }
  const double cut = best - kProfileDrop;
  std::vector<MultilevelNotice> notices;
  const std::optional<double> lower = atA >= cut ? a : crossing(profile, u, a, cut);
  const std::optional<double> upper = atB >= cut ? b : crossing(profile, u, b, cut);
  summary.estimate = profile.theta(u);
  if (lower && upper) {
    summary.ciLower = profile.theta(*lower);
    summary.ciUpper = profile.theta(*upper);
  } else {
    notices.push_back({std::string("section D: the profile interval of ") + parameter +
                           " could not be found: a fit of the variances failed on its way",
                       "Interval not shown"});
  }
  EvolutionOutcome outcome{MultilevelResult(), profile.tree(u)};
  outcome.result = finalFit(outcome.phylogeny, data, options, profile.bestStart());
  outcome.result.modelNotices.insert(outcome.result.modelNotices.end(), notices.begin(),
                                     notices.end());
  summary.evaluations = profile.evaluations() + 1;
  summary.lrt = 2.0 * (outcome.result.logLik - brownian.logLik);
  if (request.model != EvolutionModel::kOrnsteinUhlenbeck) {
    summary.lrt = std::max(0.0, *summary.lrt);
    summary.lrtP = chiprob(*summary.lrt, 1.0);
  } else if (ornsteinUhlenbeckNestsBrownian(phylogeny, options)) {
    summary.lrt = std::max(0.0, *summary.lrt);
    summary.lrtP = boundaryMixtureP(*summary.lrt);
  }
  if (request.model == EvolutionModel::kOrnsteinUhlenbeck && b - u < 1e-6 * b) {
    outcome.result.modelNotices.push_back(
        {"section D: alpha ran to the top of its interval, " + figure(summary.upperBound) +
             " (300 over the tree's height): the phylogeny level's correlations have all but "
             "vanished and it stands in for the species level",
         "Showed the fit at the bound"});
  }
  outcome.result.evolution = summary;
  return outcome;
}

}  // namespace sylvara
