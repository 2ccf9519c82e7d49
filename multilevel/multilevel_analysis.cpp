#include "multilevel/multilevel_analysis.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "base/errors.h"
#include "meta/compute_plan.h"
#include "meta/profile_likelihood.h"
#include "meta/sparse_design.h"
#include "meta/spd_factor.h"
#include "meta/variance_fit.h"
#include "multilevel/multilevel_robust.h"
#include "multilevel/multilevel_sparse_covariance.h"
#include "stats/chi_square.h"
#include "stats/constants.h"
#include "stats/fisher_f.h"
#include "stats/normal.h"
#include "stats/student_t.h"
#include "tree_class/tree_index.h"

namespace sylvara {

namespace {

bool samePartition(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
  // Equal when the map a → b is a function both ways.
  std::vector<std::size_t> aToB;
  std::vector<std::size_t> bToA;
  constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] >= aToB.size()) {
      aToB.resize(a[i] + 1, kUnset);
    }
    if (b[i] >= bToA.size()) {
      bToA.resize(b[i] + 1, kUnset);
    }
    if ((aToB[a[i]] != kUnset && aToB[a[i]] != b[i]) ||
        (bToA[b[i]] != kUnset && bToA[b[i]] != a[i])) {
      return false;
    }
    aToB[a[i]] = b[i];
    bToA[b[i]] = a[i];
  }
  return true;
}

bool someRepeated(const std::vector<std::size_t>& codes) {
  std::vector<std::size_t> count;
  for (std::size_t c : codes) {
    if (c == kNoStudy) {
      continue;
    }
    if (c >= count.size()) {
      count.resize(c + 1, 0);
    }
    if (++count[c] > 1) {
      return true;
    }
  }
  return false;
}

std::size_t distinct(const std::vector<std::size_t>& codes) {
  std::vector<bool> seen;
  std::size_t n = 0;
  for (std::size_t c : codes) {
    if (c == kNoStudy) {
      continue;
    }
    if (c >= seen.size()) {
      seen.resize(c + 1, false);
    }
    if (!seen[c]) {
      seen[c] = true;
      ++n;
    }
  }
  return n;
}

// The Wald statistic of m − 1 contrasts βⱼ − β_m, with the covariance of β̂.
double waldEqualMeans(const std::vector<double>& beta, const std::vector<double>& covariance) {
  const std::size_t m = beta.size();
  const std::size_t d = m - 1;
  std::vector<double> contrast(d);
  std::vector<double> cov(d * d);
  for (std::size_t a = 0; a < d; ++a) {
    contrast[a] = beta[a] - beta[d];
    for (std::size_t b = 0; b < d; ++b) {
      cov[a * d + b] = covariance[a * m + b] - covariance[a * m + d] - covariance[d * m + b] +
                       covariance[d * m + d];
    }
  }
  return SpdFactor(std::move(cov), d, "section D: the covariance of the group contrasts")
      .quadraticForm(contrast);
}

// The least of the degrees of freedom `dfs` of the coefficients `columns`: the F test's
// denominator.
int leastDf(const std::vector<int>& dfs, const std::vector<std::size_t>& columns) {
  int least = dfs[columns.front()];
  for (std::size_t j : columns) {
    least = std::min(least, dfs[j]);
  }
  return least;
}

// The F statistic Q/m of a Wald statistic `q` on m and df2 degrees of freedom, with its p.
double fTest(double q, int m, int df2, double* p) {
  const double f = q / m;
  *p = fisherFUpperTail(f, m, df2);
  return f;
}

// Q_M of all moderators and of each categorical one, and the marginal R² of Nakagawa and
// Schielzeth (2013): σ²_fixed = the variance (k − 1 divisor) of the fitted Xβ̂ without the
// intercept, over σ²_fixed + Σσ².
// `yx` holds [y − c | X] with X's columns as the fit scaled them, which leaves the Wald
// statistics and Xβ̂ as they are.
void moderatorFigures(const ModeratorDesign& design, const std::vector<double>& yx,
                      const VarianceFit& best, double total, const std::vector<int>& dfs,
                      MultilevelResult& result) {
  const std::vector<double>& beta = best.value.beta;
  const std::vector<double>& covariance = best.value.betaCovariance;
  const std::size_t p = design.columns();
  const std::size_t k = design.rows;
  result.moderated = true;
  std::vector<std::size_t> all;
  for (std::size_t j = 1; j < p; ++j) {
    all.push_back(j);
  }
  if (!all.empty()) {
    result.qm = waldStatistic(beta, covariance, all);
    result.qmDf = static_cast<int>(all.size());
    result.qmP = chiprob(*result.qm, result.qmDf);
    if (!dfs.empty()) {
      result.qmDf2 = leastDf(dfs, all);
      result.qmF = fTest(*result.qm, result.qmDf, result.qmDf2, &*result.qmP);
    }
  }
  for (const ModeratorTerm& term : design.terms) {
    if (!term.categorical) {
      continue;
    }
    std::vector<std::size_t> columns;
    for (std::size_t j = term.first; j < term.first + term.count; ++j) {
      columns.push_back(j);
    }
    ModeratorTest test;
    test.name = term.name;
    test.qm = waldStatistic(beta, covariance, columns);
    test.df = static_cast<int>(term.count);
    test.p = chiprob(test.qm, test.df);
    if (!dfs.empty()) {
      test.df2 = leastDf(dfs, columns);
      test.f = fTest(test.qm, test.df, test.df2, &test.p);
    }
    result.moderatorTests.push_back(test);
  }
  std::vector<double> fittedValues(k, 0.0);
  for (std::size_t j = 1; j < p; ++j) {
    for (std::size_t i = 0; i < k; ++i) {
      fittedValues[i] += yx[(j + 1) * k + i] * beta[j];
    }
  }
  double mean = 0.0;
  for (double f : fittedValues) {
    mean += f;
  }
  mean /= static_cast<double>(k);
  double fixedVariance = 0.0;
  for (double f : fittedValues) {
    fixedVariance += (f - mean) * (f - mean);
  }
  fixedVariance /= static_cast<double>(k - 1);
  if (fixedVariance + total > 0.0) {
    result.r2Marginal = fixedVariance / (fixedVariance + total);
  }
}

[[noreturn]] void notConverged(const std::string& what, const VarianceFit& fit) {
  const std::string why = fit.unbounded != VarianceFit::kNoLevel
                              ? std::string("the ") +
                                    levelName(static_cast<MultilevelLevel>(fit.unbounded)) +
                                    " variance grows without bound"
                              : fit.failure;
  throw NumericalError("section D: " + what + " did not converge (" + why + ", after " +
                       std::to_string(fit.evaluations) + " likelihood evaluations)");
}

// A design column whose largest entry lies within [2⁻⁶⁴, 2⁶⁴] enters the fit as it stands.
constexpr double kLargestUnscaled = 0x1p64;

// How far the search from the data's start goes before the average-information steps take over:
// far enough to have chosen its maximum, on ln σ².
constexpr double kExploreTolerance = 3e-2;

// What one fit of section D works on: the columns, the levels and the covariance's route.
struct FitSetup {
  std::size_t k = 0;
  std::size_t m = 0;  // fixed-effect coefficients: the group means or [intercept | moderators]
  const ModeratorDesign* design = nullptr;
  std::vector<bool> fitted;
  EffectStructure structure;  // the study level cleared where it is not fitted
  double shift = 0.0;         // c of [y − c | X]
  std::vector<double> yx;
  std::vector<double> columnScale;  // X's column j in yx is the design's times columnScale[j]
  std::size_t levelsFitted = 0;
  std::size_t scaleColumns = 0;  // the scale design's columns beside its intercept
};

FitSetup setUp(const MultilevelData& data, const MultilevelOptions& options) {
  FitSetup f;
  f.k = data.effects.size();
  const std::size_t k = f.k;
  f.design = data.moderators ? &*data.moderators : nullptr;
  assert((!f.design || f.design->rows == k) && "a moderator row per effect");
  f.m = f.design ? f.design->columns() : data.groupLabels.size();
  f.fitted = levelsToFit(data, options);
  for (bool l : f.fitted) {
    f.levelsFitted += l ? 1 : 0;
  }
  f.structure = data.structure;
  f.scaleColumns = data.scale ? data.scale->columns() - 1 : 0;
  if (!f.fitted[kStudyLevel]) {
    f.structure.study.assign(k, kNoStudy);
    f.structure.studyCount = 0;
  }
  // [y − c | X]: y about its fixed-effects mean c keeps the digits of r′V⁻¹r; every design
  // here holds the constant, so only the estimates shift, by c.
  double sumW = 0.0;
  double sumWy = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    sumW += 1.0 / f.structure.variances[i];
    sumWy += data.effects[i] / f.structure.variances[i];
  }
  f.shift = sumWy / sumW;
  f.yx.assign(k * (f.m + 1), 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    f.yx[i] = data.effects[i] - f.shift;
    if (!f.design) {
      f.yx[(1 + data.group[i]) * k + i] = 1.0;
    }
  }
  f.columnScale.assign(f.m, 1.0);
  if (f.design) {
    std::copy(f.design->x.begin(), f.design->x.end(), f.yx.begin() + static_cast<long>(k));
    // A moderator in units far from 1 (1e300, 1e-300) would overflow or vanish in X′V⁻¹X: its
    // column is scaled by a power of 2, exactly, towards a largest entry of 1.
    for (std::size_t j = 1; j < f.m; ++j) {
      const auto column = f.yx.begin() + static_cast<long>((j + 1) * k);
      double largest = 0.0;
      std::for_each(column, column + static_cast<long>(k),
                    [&](double x) { largest = std::max(largest, std::fabs(x)); });
      if (largest > 0.0 && (largest > kLargestUnscaled || largest < 1.0 / kLargestUnscaled)) {
        f.columnScale[j] = std::ldexp(1.0, -std::ilogb(largest));
        std::for_each(column, column + static_cast<long>(k),
                      [&](double& x) { x *= f.columnScale[j]; });
      }
    }
  }
  return f;
}

// True when every pair of tips shares no path below the root (every internal node above two
// tips or more lies at root distance 0): the phylogenetic correlation matrix is then the
// identity, the species level's own matrix.
bool sharesNoPath(const PhyloTree& phylogeny) {
  const TreeIndex index(phylogeny);
  for (std::size_t i = 1; i < index.size(); ++i) {
    const bool aboveTwoTips = index.tipsBefore(index.end(i)) - index.tipsBefore(i) >= 2;
    if (aboveTwoTips && index.rootDistance(i) > 0.0) {
      return false;
    }
  }
  return true;
}

std::string figureText(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.5g", x);
  return text;
}

// No residual degrees of freedom leave nothing to estimate variances from (and REML's k − p
// observations none at all); fewer than the variances leave them poorly determined.
void requireResidualDf(const FitSetup& f, MultilevelResult& result) {
  const std::string counts = std::to_string(f.k) + " effects and " + std::to_string(f.m) +
                             " fixed-effect coefficient" + (f.m == 1 ? "" : "s");
  if (f.k <= f.m) {
    throw InputError(
        "section D: " + counts +
        " leave no residual degrees of freedom to estimate the variances of the model's " +
        std::to_string(f.levelsFitted) +
        " levels; give fewer moderators (or moderator levels) or more effects");
  }
  if (f.k - f.m < f.levelsFitted) {
    result.modelNotices.push_back({"section D: " + counts + " leave " + std::to_string(f.k - f.m) +
                                       (f.k - f.m == 1 ? " residual degree" : " residual degrees") +
                                       " of freedom for the variances of " +
                                       std::to_string(f.levelsFitted) +
                                       " levels, which are poorly determined",
                                   "Fitted all the same"});
  }
}

// Notices for the levels that a single cluster leaves out.
void singleClusterNotices(const MultilevelData& data, const MultilevelResult& result,
                          std::vector<MultilevelNotice>& notices) {
  const std::string all = "section D: all " + std::to_string(data.effects.size()) + " effects ";
  if (result.species == 1) {
    notices.push_back({all + "are on one species, so a species variance cannot be told apart "
                             "from the overall mean",
                       "Species level left out"});
  }
  if (data.structure.studyCount > 0 && result.studies == 1) {
    notices.push_back({all + "are in one study, so a study variance cannot be told apart from "
                             "the overall mean",
                       "Study level left out"});
  }
}

// The extended tree (with the spanning studies as extra columns of its pass) or the k × k
// matrix, as computePlan decides from the pass's operations and frames (depth × c² values).
std::unique_ptr<CovarianceFamily> covarianceFor(const PhyloTree& phylogeny, const FitSetup& f,
                                                const MultilevelOptions& options,
                                                MultilevelResult& result) {
  const ComputeLimits limits = processLimits(options.dense, options.threads, options.memoryLimit);
  ProblemSize size;
  size.what = "section D";
  size.rows = f.k;
  size.columns = f.m + 1;
  std::unique_ptr<MultilevelTreeCovariance> tree;
  if (!limits.forceDense) {
    tree = std::make_unique<MultilevelTreeCovariance>(phylogeny, f.structure);
    const double c = static_cast<double>(f.m + 1 + tree->groupColumns());
    size.treePassOpen = true;
    // A sparse design goes through solves and level products, a few per column and node,
    // rather than a pass over every pair of columns.
    const bool sparse = sparseDesignOf(f.yx, f.k, f.m).has_value();
    size.passOperations = static_cast<double>(tree->nodeCount()) * c *
                          (sparse ? static_cast<double>(2 + kMultilevelLevels) : c);
    size.passBytes = 8.0 * static_cast<double>(tree->depth() + 1) * c * (c + 1);
    size.coreRows = tree->groupColumns();
  }
  const ComputePlan plan = computePlan(size, limits);
  // For the small systems of the fit (X′V⁻¹X, the Woodbury core) too, on either route.
  useBlasThreads(plan.blasThreads);
  if (tree != nullptr) {
    // Studies that span species make the tree route's dense core Q × Q; the sparse system
    // takes them as links instead when its counted factor is cheaper than the planned route's.
    const double planned =
        plan.route == Route::kTreePass
            ? treeFactorCost(*tree)
            : static_cast<double>(f.k) * static_cast<double>(f.k) * static_cast<double>(f.k) / 3.0;
    const std::size_t spanningStudies = tree->spanningStudies();
    const std::size_t spanningBlocks = tree->spanningBlocks();
    // Where the sparse system is worth counting, the tree family makes way for it, so that the
    // two are never held at once; it is built again when the count keeps the tree.
    // The sparse system knows one σ²_observation only.
    if (f.structure.observationWeight.empty() && sparseSystemMayPay(f.structure, planned)) {
      tree.reset();
      std::unique_ptr<CovarianceFamily> sparse =
          cheaperSparseSystem(phylogeny, f.structure, planned);
      if (sparse != nullptr) {
        result.spanningStudies = spanningStudies;
        result.spanningBlocks = spanningBlocks;
        result.sparse = true;
        return sparse;
      }
      tree = std::make_unique<MultilevelTreeCovariance>(phylogeny, f.structure);
    }
  }
  if (plan.route == Route::kTreePass) {
    result.spanningStudies = tree->spanningStudies();
    result.spanningBlocks = tree->spanningBlocks();
    return tree;
  }
  tree.reset();
  result.dense = true;
  return std::make_unique<MultilevelDenseCovariance>(phylogeny, f.structure);
}

// The start: the heterogeneity beyond the sampling variances, shared out among the levels,
// or the caller's variances where given. `scale` is max(spread of y, s̃²).
std::vector<double> startingVariances(const MultilevelData& data, const FitSetup& f,
                                      const MultilevelOptions& options, double typical,
                                      double* scale) {
  double mean = 0.0;
  for (double y : data.effects) {
    mean += y;
  }
  mean /= static_cast<double>(f.k);
  double spread = 0.0;
  for (double y : data.effects) {
    spread += (y - mean) * (y - mean);
  }
  spread /= static_cast<double>(f.k - 1);
  *scale = std::max(spread, typical);
  const double each =
      std::max(spread - typical, 0.1 * *scale) / static_cast<double>(f.levelsFitted);
  std::vector<double> start(kMultilevelLevels, 0.0);
  for (std::size_t l = 0; l < kMultilevelLevels; ++l) {
    start[l] = f.fitted[l] ? each : 0.0;
    if (options.start.size() == kMultilevelLevels && f.fitted[l] && options.start[l] > 0.0) {
      start[l] = options.start[l];
    }
  }
  return start;
}

// The scale design's checks: the observation level it models, and residual degrees of
// freedom beyond its columns.
void requireScaleFit(const ModeratorDesign& design, const FitSetup& f) {
  std::string columns;
  for (const ModeratorTerm& term : design.terms) {
    columns += (columns.empty() ? "\"" : ", \"") + term.name + "\"";
  }
  if (!f.fitted[kObservationLevel]) {
    throw InputError("section D: --scale-mods " + columns +
                     " model the observation level's variance, and the fit has no observation "
                     "level; give --levels with observation among them");
  }
  if (f.k <= f.m + f.levelsFitted + f.scaleColumns) {
    throw InputError("section D: " + std::to_string(f.k) + " effects cannot carry the " +
                     std::to_string(f.scaleColumns) + " scale column" +
                     (f.scaleColumns == 1 ? "" : "s") + " of --scale-mods " + columns + " beside " +
                     std::to_string(f.m) + " fixed-effect coefficients and " +
                     std::to_string(f.levelsFitted) +
                     " variances; give fewer scale moderators (or levels) or more effects");
  }
}

// The location-scale fit: γ̂ by fitLocationScale over the route covarianceFor chooses, then
// `family`, `surface` and `best` those of the weights at γ̂, from which every other figure
// follows as in the homoscedastic model.
void locationScale(const PhyloTree& phylogeny, const ModeratorDesign& design,
                   const MultilevelOptions& options, const FitControl& control, double scale,
                   FitSetup& f, std::unique_ptr<CovarianceFamily>& family,
                   std::unique_ptr<LikelihoodSurface>& surface, VarianceFit& best,
                   MultilevelResult& result) {
  requireScaleFit(design, f);
  LocationScaleProblem problem;
  problem.k = f.k;
  problem.z.assign(design.x.begin() + static_cast<long>(f.k), design.x.end());
  problem.names.assign(design.names.begin() + 1, design.names.end());
  problem.family = [&](const std::vector<double>& w) {
    FitSetup weighted = f;
    weighted.structure.observationWeight = w;
    MultilevelResult scratch;
    return covarianceFor(phylogeny, weighted, options, scratch);
  };
  problem.variances = f.structure.variances;
  problem.yx = f.yx;
  problem.p = f.m;
  problem.method = options.method;
  problem.fitted = f.fitted;
  problem.observationLevel = kObservationLevel;
  problem.scale = scale;
  problem.control = control;
  problem.homoscedastic = best;
  LocationScaleFit fit = fitLocationScale(problem);
  f.structure.observationWeight = fit.weights;
  surface.reset();
  family = covarianceFor(phylogeny, f, options, result);
  surface = std::make_unique<LikelihoodSurface>(*family, f.yx, f.m, options.method);
  FitControl warm = control;
  warm.explore = 0.0;
  best = maximiseLikelihood(*surface, fit.sigma2, f.fitted, scale, warm);
  if (!best.converged) {
    notConverged("the location-scale fit", best);
  }
  if (fit.figures.diverged) {
    result.modelNotices.push_back(
        {"section D: the scale coefficients of --scale-mods diverge: the observation variance "
         "of some effects tends to 0 (the fitted ones range from " +
             figureText(*std::min_element(fit.figures.sigma2.begin(), fit.figures.sigma2.end())) +
             " to " +
             figureText(*std::max_element(fit.figures.sigma2.begin(), fit.figures.sigma2.end())) +
             "), so their estimates and SEs mean little",
         "Shown at the last step"});
  }
  result.scale = std::move(fit.figures);
}

// Information criteria on p + (levels fitted) parameters; REML counts k − p observations.
void informationCriteria(const FitSetup& f, Estimation method, MultilevelResult& result) {
  const double parameters = static_cast<double>(f.m + f.levelsFitted + f.scaleColumns);
  const double n = static_cast<double>(method == Estimation::kReml ? f.k - f.m : f.k);
  result.deviance = -2.0 * result.logLik;
  result.aic = result.deviance + 2.0 * parameters;
  result.bic = result.deviance + parameters * std::log(n);
  const double nc = std::max(n, parameters + 2.0);
  result.aicc = result.deviance + 2.0 * parameters * nc / (nc - parameters - 1.0);
}

// Σσ² over the fitted levels.
double totalVariance(const FitSetup& f, const VarianceFit& best) {
  double total = 0.0;
  for (std::size_t l = 0; l < kMultilevelLevels; ++l) {
    total += f.fitted[l] ? best.sigma2[l] : 0.0;
  }
  return total;
}

// Each fitted level's σ², I² and (when asked) profile interval; I² in all and H².
void varianceComponents(const LikelihoodSurface& surface, const VarianceFit& best,
                        const FitSetup& f, const MultilevelOptions& options,
                        const std::optional<BoundaryTest>& phylogenyTest, double scale,
                        MultilevelResult& result) {
  const double total = totalVariance(f, best);
  const double denominator = total + result.typicalVariance;
  for (std::size_t l = 0; l < kMultilevelLevels; ++l) {
    if (!f.fitted[l]) {
      continue;
    }
    VarianceComponent c;
    c.level = static_cast<MultilevelLevel>(l);
    c.name = levelName(c.level);
    c.sigma2 = best.sigma2[l];
    c.levels = l == kStudyLevel ? result.studies : l == kObservationLevel ? f.k : result.species;
    c.i2 = c.sigma2 / denominator;
    if (options.intervals) {
      const ProfileInterval interval = profileInterval(
          surface, best, f.fitted, l, scale,
          l == kPhylogenyLevel && phylogenyTest ? &phylogenyTest->restricted : nullptr);
      result.intervalEvaluations += interval.evaluations;
      if (interval.available) {
        c.ciLower = interval.lower;
        c.ciUpper = interval.upper;
      } else {
        result.notices.push_back("section D: the profile interval of the " + c.name +
                                 " variance could not be computed (" + interval.failure + ")");
      }
    }
    result.components.push_back(c);
  }
  result.i2Total = total / denominator;
  const double phylogenetic = best.sigma2[kPhylogenyLevel] + best.sigma2[kSpeciesLevel];
  if (phylogenetic > 0.0) {
    result.h2Phylogeny = best.sigma2[kPhylogenyLevel] / phylogenetic;
  }
}

// The fixed-effect coefficients with their Wald intervals and, for the overall mean alone,
// the prediction interval over Σσ² = `total`.
void coefficients(const MultilevelData& data, const FitSetup& f, const VarianceFit& best,
                  double total, const std::vector<int>& dfs, MultilevelResult& result) {
  const std::size_t k = f.k;
  const std::size_t m = f.m;
  // β̂ and Cov(β̂) of the design's own columns from those of the scaled ones.
  std::vector<double> beta = best.value.beta;
  std::vector<double> covariance = best.value.betaCovariance;
  for (std::size_t a = 0; a < m; ++a) {
    beta[a] *= f.columnScale[a];
    for (std::size_t b = 0; b < m; ++b) {
      covariance[a * m + b] *= f.columnScale[a] * f.columnScale[b];
    }
  }
  result.betaCovariance = covariance;
  for (std::size_t j = 0; j < m; ++j) {
    MultilevelCoefficient c;
    if (f.design) {
      c.name = f.design->names[j];
      c.group = c.name;
      const auto column = f.design->x.begin() + static_cast<long>(j * k);
      c.effects = j == 0 ? k : k - static_cast<std::size_t>(std::count(column, column + k, 0.0));
    } else {
      c.name = m == 1 ? "overall mean" : "group " + data.groupLabels[j];
      c.group = m == 1 ? std::string() : data.groupLabels[j];
      c.effects =
          m == 1 ? k
                 : static_cast<std::size_t>(std::count(data.group.begin(), data.group.end(), j));
    }
    // The shift of y moves the intercept (or every group mean), not a moderator's slope.
    c.estimate = beta[j] + (!f.design || j == 0 ? f.shift : 0.0);
    c.se = std::sqrt(best.value.betaCovariance[j * m + j]) * f.columnScale[j];
    c.df = dfs.empty() ? 0 : dfs[j];
    const double quantile = dfs.empty() ? kNormal975 : studentTQuantile(0.975, c.df);
    c.lower = c.estimate - quantile * c.se;
    c.upper = c.estimate + quantile * c.se;
    c.z = c.estimate / c.se;
    c.p = dfs.empty() ? twoSidedNormalP(c.z) : 2.0 * studentTUpperTail(std::fabs(c.z), c.df);
    result.coefficients.push_back(c);
  }
  if (m == 1 && !f.design) {
    const MultilevelCoefficient& mu = result.coefficients.front();
    const double quantile = dfs.empty() ? kNormal975 : studentTQuantile(0.975, mu.df);
    const double half = quantile * std::sqrt(mu.se * mu.se + total);
    result.predictionLower = mu.estimate - half;
    result.predictionUpper = mu.estimate + half;
  }
}

// Q_E with weights 1/vᵢ, and Q_M of the moderators or of equal group means.
void heterogeneityTests(const FitSetup& f, const VarianceFit& best, double total,
                        const std::vector<int>& dfs, MultilevelResult& result) {
  result.qe = fixedEffectsResidualQ(f.yx, f.m, f.structure.variances, f.structure.sampling);
  result.qeDf = static_cast<int>(f.k - f.m);
  if (result.qeDf > 0) {
    result.qeP = chiprob(result.qe, result.qeDf);
  }
  if (f.design) {
    moderatorFigures(*f.design, f.yx, best, total, dfs, result);
  } else if (f.m > 1) {
    result.qm = waldEqualMeans(best.value.beta, best.value.betaCovariance);
    result.qmDf = static_cast<int>(f.m - 1);
    result.qmP = chiprob(*result.qm, result.qmDf);
    if (!dfs.empty()) {
      std::vector<std::size_t> means(f.m);
      for (std::size_t j = 0; j < f.m; ++j) {
        means[j] = j;
      }
      result.qmDf2 = leastDf(dfs, means);
      result.qmF = fTest(*result.qm, result.qmDf, result.qmDf2, &*result.qmP);
    }
  }
}

// Each effect's cluster at `level`: its species, its study (an effect of no study alone), or
// itself.
std::vector<std::size_t> clusters(const FitSetup& f, std::size_t level) {
  std::vector<std::size_t> codes(f.k);
  for (std::size_t i = 0; i < f.k; ++i) {
    const std::size_t study = f.structure.study[i];
    codes[i] = level == kObservationLevel ? i
               : level == kStudyLevel     ? (study == kNoStudy ? f.structure.studyCount + i : study)
                                          : f.structure.species[i];
  }
  return codes;
}

// True when column `j` of [y − c | X] takes one value within each cluster of `codes`.
bool constantWithin(const FitSetup& f, std::size_t j, const std::vector<std::size_t>& codes) {
  std::unordered_map<std::size_t, double> value;
  const double* x = f.yx.data() + (j + 1) * f.k;
  for (std::size_t i = 0; i < f.k; ++i) {
    const auto seen = value.emplace(codes[i], x[i]).first;
    if (seen->second != x[i]) {
      return false;
    }
  }
  return true;
}

// The t tests' degrees of freedom of each coefficient; empty for the z test.
std::vector<int> degreesOfFreedom(const FitSetup& f, const MultilevelOptions& options) {
  if (options.test != CoefficientTest::kT) {
    return {};
  }
  std::vector<int> dfs(f.m, static_cast<int>(f.k - f.m));
  if (options.dfs == DegreesRule::kResidual) {
    return dfs;
  }
  for (std::size_t j = 0; j < f.m; ++j) {
    std::size_t fewest = f.k;
    const char* level = "observation";
    for (std::size_t l = 0; l < kMultilevelLevels; ++l) {
      if (!f.fitted[l]) {
        continue;
      }
      const std::vector<std::size_t> codes = clusters(f, l);
      const std::size_t count = distinct(codes);
      if (count < fewest && constantWithin(f, j, codes)) {
        fewest = count;
        level = levelName(static_cast<MultilevelLevel>(l));
      }
    }
    if (fewest <= f.m) {
      throw InputError("section D: --dfs contain gives coefficient " + std::to_string(j + 1) +
                       " the " + std::to_string(fewest) + " clusters of the " + level +
                       " level less " + std::to_string(f.m) +
                       " coefficients, no degrees of freedom; give --dfs residual or fewer "
                       "moderators");
    }
    dfs[j] = static_cast<int>(fewest - f.m);
  }
  return dfs;
}

// Q_M's constraints on the fitted columns: every moderator, or the group means' contrasts with
// the last group.
std::vector<double> qmContrast(const FitSetup& f, std::size_t* q) {
  *q = f.m > 1 ? f.m - 1 : 0;
  std::vector<double> contrast(*q * f.m, 0.0);
  for (std::size_t r = 0; r < *q; ++r) {
    if (f.design) {
      contrast[r * f.m + r + 1] = 1.0;
    } else {
      contrast[r * f.m + r] = 1.0;
      contrast[r * f.m + f.m - 1] = -1.0;
    }
  }
  return contrast;
}

// The cluster-robust figures of the fit, when asked for and the data name the clusters.
void robustFigures(const MultilevelData& data, const FitSetup& f, const CovarianceFamily& family,
                   const VarianceFit& best, const MultilevelOptions& options,
                   MultilevelResult& result) {
  if (!options.robust || data.cluster.size() != f.k) {
    return;
  }
  const std::unique_ptr<FactoredCovariance> marginal = family.factor(best.sigma2);
  RobustFit fit;
  fit.structure = &f.structure;
  fit.fitted = f.fitted;
  fit.sigma2 = best.sigma2;
  fit.marginal = marginal.get();
  fit.x.assign(f.yx.begin() + static_cast<long>(f.k), f.yx.end());
  fit.beta = best.value.beta;
  fit.bread = best.value.betaCovariance;
  fit.residuals.assign(f.yx.begin(), f.yx.begin() + static_cast<long>(f.k));
  for (std::size_t j = 0; j < f.m; ++j) {
    for (std::size_t i = 0; i < f.k; ++i) {
      fit.residuals[i] -= fit.x[j * f.k + i] * fit.beta[j];
    }
  }
  fit.columnScale = f.columnScale;
  fit.contrast = qmContrast(f, &fit.q);
  for (const MultilevelCoefficient& c : result.coefficients) {
    fit.estimates.push_back(c.estimate);
  }
  fit.cluster = data.cluster;
  fit.clusterCount = data.clusterNames.size();
  fit.clusterColumn = data.clusterColumn;
  RobustOutcome outcome = robustInference(fit, *options.robust);
  if (!outcome.notice.empty()) {
    result.modelNotices.push_back({outcome.notice, outcome.noticeAction});
  }
  for (std::size_t j = 0; j < outcome.coefficients.size(); ++j) {
    result.coefficients[j].robust = outcome.coefficients[j];
  }
  result.robust = std::move(outcome.robust);
}

}  // namespace

double typicalSamplingVariance(const std::vector<double>& v) {
  double sum = 0.0;
  double sumSquares = 0.0;
  for (double x : v) {
    sum += 1.0 / x;
    sumSquares += 1.0 / (x * x);
  }
  return (static_cast<double>(v.size()) - 1.0) * sum / (sum * sum - sumSquares);
}

const char* levelName(MultilevelLevel level) {
  switch (level) {
    case kPhylogenyLevel:
      return "phylogeny";
    case kSpeciesLevel:
      return "species";
    case kStudyLevel:
      return "study";
    case kObservationLevel:
      return "observation";
    case kMultilevelLevels:
      break;
  }
  return "";
}

std::vector<bool> fittedLevels(const MultilevelData& data) {
  const EffectStructure& s = data.structure;
  std::vector<bool> fitted(kMultilevelLevels, false);
  fitted[kPhylogenyLevel] = true;
  fitted[kSpeciesLevel] = distinct(s.species) >= 2;
  fitted[kObservationLevel] = someRepeated(s.species);
  bool allStudied = true;
  for (std::size_t t : s.study) {
    allStudied = allStudied && t != kNoStudy;
  }
  fitted[kStudyLevel] = distinct(s.study) >= 2 && someRepeated(s.study) &&
                        !(allStudied && samePartition(s.study, s.species));
  return fitted;
}

std::vector<bool> levelsToFit(const MultilevelData& data, const MultilevelOptions& options) {
  if (options.levels.empty()) {
    return fittedLevels(data);
  }
  assert(options.levels.size() == kMultilevelLevels && "a flag per level");
  const std::size_t k = data.effects.size();
  const std::string all = "section D: all " + std::to_string(k) + " effects ";
  if (options.levels[kSpeciesLevel] && distinct(data.structure.species) < 2) {
    throw InputError(all + "are on one species, so --levels cannot fit the species level");
  }
  if (options.levels[kStudyLevel] && data.structure.studyCount == 0) {
    throw InputError(
        "section D: the data file has no study column, so --levels cannot fit the "
        "study level");
  }
  if (options.levels[kStudyLevel] && distinct(data.structure.study) < 2) {
    throw InputError(all + "are in one study, so --levels cannot fit the study level");
  }
  return options.levels;
}

MultilevelResult multilevelMetaAnalysis(const PhyloTree& phylogeny, const MultilevelData& data,
                                        const MultilevelOptions& options) {
  assert(data.effects.size() >= 2 && !data.groupLabels.empty() &&
         data.group.size() == data.effects.size() && "effects in at least one group");
  // [y | X] is k × (1 + m), and X′V⁻¹X with its factor and inverse m × m three times over.
  const double k = static_cast<double>(data.effects.size());
  const double m =
      static_cast<double>(data.moderators ? data.moderators->columns() : data.groupLabels.size());
  requireMemory(processLimits(options.dense, options.threads, options.memoryLimit),
                8.0 * (k * (m + 1.0) + 3.0 * (m + 1.0) * (m + 1.0)),
                "section D: the design of " + std::to_string(static_cast<std::size_t>(m)) +
                    " fixed-effect columns over " + std::to_string(data.effects.size()) +
                    " effects",
                "give fewer groups or moderator levels");
  FitSetup f = setUp(data, options);
  MultilevelResult result;
  result.method = options.method;
  result.effects = f.k;
  result.species = distinct(data.structure.species);
  result.studies = distinct(data.structure.study);
  result.sampling = summarise(data.structure.sampling);
  requireResidualDf(f, result);
  const std::vector<int> dfs = degreesOfFreedom(f, options);
  if (options.levels.empty()) {
    singleClusterNotices(data, result, result.modelNotices);
  }
  std::unique_ptr<CovarianceFamily> family = covarianceFor(phylogeny, f, options, result);
  auto fitSurface = std::make_unique<LikelihoodSurface>(*family, f.yx, f.m, options.method);

  result.typicalVariance = typicalSamplingVariance(f.structure.variances);
  double scale = 0.0;
  const std::vector<double> start =
      startingVariances(data, f, options, result.typicalVariance, &scale);
  // From the data's start, the steps refine what a search finds; a warm start (a refit) goes
  // straight to its maximum. Where an evaluation costs little (k·(m + 1)² below kStepsFrom, few
  // effects and coefficients) the search alone is as fast: there the average information, the
  // expected curvature, differs most from the observed one, and the steps converge slowly.
  FitControl control = options.control;
  const double columns = static_cast<double>(f.m + 1);
  control.averageInformation =
      control.averageInformation && static_cast<double>(f.k) * columns * columns >= kStepsFrom;
  if (options.start.empty() && control.explore == 0.0) {
    control.explore = kExploreTolerance;
  }
  VarianceFit best = maximiseLikelihood(*fitSurface, start, f.fitted, scale, control);
  if (!best.converged) {
    notConverged("the fit", best);
  }
  if (data.scale) {
    locationScale(phylogeny, *data.scale, options, control, scale, f, family, fitSurface, best,
                  result);
  }
  const LikelihoodSurface& surface = *fitSurface;
  result.iterations = best.evaluations;
  result.fitMethod = best.method;
  result.fitSteps = best.steps;
  result.logLik = best.value.logLik;
  informationCriteria(f, options.method, result);

  std::optional<BoundaryTest> phylogenyTest;
  if (options.phylogenyTest && f.fitted[kPhylogenyLevel]) {
    phylogenyTest = boundaryTest(surface, best, f.fitted, kPhylogenyLevel, scale);
    if (!phylogenyTest->restricted.converged) {
      notConverged("the fit without the phylogeny", phylogenyTest->restricted);
    }
    result.lrtPhylogeny = phylogenyTest->statistic;
    result.lrtPhylogenyP = phylogenyTest->p;
  }
  result.sigma2 = best.sigma2;
  varianceComponents(surface, best, f, options, phylogenyTest, scale, result);
  if (!f.fitted[kPhylogenyLevel]) {
    result.h2Phylogeny.reset();
  } else if (f.fitted[kSpeciesLevel] && sharesNoPath(phylogeny)) {
    result.h2Phylogeny.reset();
    result.modelNotices.push_back(
        {"section D: no two species of the tree share a branch of positive length, so the "
         "phylogenetic correlation is the identity and the phylogeny and species levels cannot "
         "be told apart; their split is arbitrary and H2 is not shown; together they take "
         "sigma2(phylogeny) + sigma2(species) = " +
             figureText(best.sigma2[kPhylogenyLevel] + best.sigma2[kSpeciesLevel]),
         "H2 not shown"});
  }

  const double total = totalVariance(f, best);
  result.test = options.test;
  result.dfs = options.dfs;
  coefficients(data, f, best, total, dfs, result);
  heterogeneityTests(f, best, total, dfs, result);
  robustFigures(data, f, *family, best, options, result);
  return result;
}

}  // namespace sylvara
