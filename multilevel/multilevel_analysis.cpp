#include "multilevel/multilevel_analysis.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <memory>

#include "base/errors.h"
#include "meta/profile_likelihood.h"
#include "meta/spd_factor.h"
#include "meta/variance_fit.h"
#include "stats/chi_square.h"
#include "stats/constants.h"
#include "stats/normal.h"

namespace sylvara {

namespace {

// The dense route is taken when it costs fewer operations per evaluation than the tree pass
// with the spanning studies as extra columns, or when the pass's frames (depth × c² values)
// would pass kPassMemory, as long as its k × k matrix stays within kDenseLimit rows.
constexpr std::size_t kDenseLimit = 8000;
constexpr double kPassMemory = 1 << 30;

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

// s̃² = (k − 1)Σw/((Σw)² − Σw²), w = 1/v: the typical sampling variance of Nakagawa & Santos.
double typicalSamplingVariance(const std::vector<double>& v) {
  double sum = 0.0;
  double sumSquares = 0.0;
  for (double x : v) {
    sum += 1.0 / x;
    sumSquares += 1.0 / (x * x);
  }
  return (static_cast<double>(v.size()) - 1.0) * sum / (sum * sum - sumSquares);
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

// Q_M of all moderators and of each categorical one, and the marginal R² of Nakagawa and
// Schielzeth (2013): σ²_fixed = the variance (k − 1 divisor) of the fitted Xβ̂ without the
// intercept, over σ²_fixed + Σσ².
void moderatorFigures(const ModeratorDesign& design, const VarianceFit& best, double total,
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
    result.moderatorTests.push_back(test);
  }
  std::vector<double> fittedValues(k, 0.0);
  for (std::size_t j = 1; j < p; ++j) {
    for (std::size_t i = 0; i < k; ++i) {
      fittedValues[i] += design.x[j * k + i] * beta[j];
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

}  // namespace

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
  fitted[kSpeciesLevel] = true;
  fitted[kObservationLevel] = someRepeated(s.species);
  bool allStudied = true;
  for (std::size_t t : s.study) {
    allStudied = allStudied && t != kNoStudy;
  }
  fitted[kStudyLevel] = s.studyCount > 0 && someRepeated(s.study) &&
                        !(allStudied && samePartition(s.study, s.species));
  return fitted;
}

MultilevelResult multilevelMetaAnalysis(const PhyloTree& phylogeny, const MultilevelData& data,
                                        const MultilevelOptions& options) {
  const std::size_t k = data.effects.size();
  const std::size_t groups = data.groupLabels.size();
  assert(k >= 2 && groups >= 1 && data.group.size() == k && "effects in at least one group");
  const ModeratorDesign* design = data.moderators ? &*data.moderators : nullptr;
  assert((!design || design->rows == k) && "a moderator row per effect");
  // m: the fixed-effect coefficients, the group means or [intercept | moderators].
  const std::size_t m = design ? design->columns() : groups;
  const std::vector<bool> fitted = fittedLevels(data);
  EffectStructure structure = data.structure;
  if (!fitted[kStudyLevel]) {
    structure.study.assign(k, kNoStudy);
    structure.studyCount = 0;
  }

  MultilevelResult result;
  result.method = options.method;
  result.effects = k;
  result.species = distinct(data.structure.species);
  result.studies = distinct(data.structure.study);

  // [y − c | X]: y about its fixed-effects mean c keeps the digits of r′V⁻¹r; every design
  // here holds the constant, so only the estimates shift, by c.
  double sumW = 0.0;
  double sumWy = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    sumW += 1.0 / structure.variances[i];
    sumWy += data.effects[i] / structure.variances[i];
  }
  const double shift = sumWy / sumW;
  std::vector<double> yx(k * (m + 1), 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    yx[i] = data.effects[i] - shift;
    if (!design) {
      yx[(1 + data.group[i]) * k + i] = 1.0;
    }
  }
  if (design) {
    std::copy(design->x.begin(), design->x.end(), yx.begin() + static_cast<long>(k));
  }

  std::unique_ptr<CovarianceFamily> family;
  std::size_t q = 0;
  if (!options.dense) {
    auto tree = std::make_unique<MultilevelTreeCovariance>(phylogeny, structure);
    q = tree->spanningStudies();
    const double c = static_cast<double>(m + 1 + q);
    const double treeCost = static_cast<double>(tree->nodeCount()) * c * c;
    const double treeMemory = 8.0 * static_cast<double>(tree->depth() + 1) * c * (c + 1);
    const double kk = static_cast<double>(k);
    const double denseCost = kk * kk * (kk / 3.0 + static_cast<double>(m + 1));
    if (k > kDenseLimit || (treeCost <= denseCost && treeMemory <= kPassMemory)) {
      family = std::move(tree);
    }
  }
  if (!family) {
    family = std::make_unique<MultilevelDenseCovariance>(phylogeny, structure);
    result.dense = true;
  } else {
    result.spanningStudies = q;
  }
  const LikelihoodSurface surface(*family, yx, m, options.method);

  // Start: the heterogeneity beyond the sampling variances, shared out among the levels.
  double mean = 0.0;
  for (double y : data.effects) {
    mean += y;
  }
  mean /= static_cast<double>(k);
  double spread = 0.0;
  for (double y : data.effects) {
    spread += (y - mean) * (y - mean);
  }
  spread /= static_cast<double>(k - 1);
  result.typicalVariance = typicalSamplingVariance(structure.variances);
  const double scale = std::max(spread, result.typicalVariance);
  std::size_t levelsFitted = 0;
  for (bool f : fitted) {
    levelsFitted += f ? 1 : 0;
  }
  const double each =
      std::max(spread - result.typicalVariance, 0.1 * scale) / static_cast<double>(levelsFitted);
  std::vector<double> start(kMultilevelLevels, 0.0);
  for (std::size_t l = 0; l < kMultilevelLevels; ++l) {
    start[l] = fitted[l] ? each : 0.0;
    if (options.start.size() == kMultilevelLevels && fitted[l] && options.start[l] > 0.0) {
      start[l] = options.start[l];
    }
  }

  const VarianceFit best = maximiseLikelihood(surface, start, fitted, scale, options.control);
  if (!best.converged) {
    notConverged("the fit", best);
  }
  result.converged = true;
  result.iterations = best.evaluations;
  result.logLik = best.value.logLik;

  // Information criteria on p + (levels fitted) parameters; REML counts k − p observations.
  const double parameters = static_cast<double>(m + levelsFitted);
  const double n = static_cast<double>(options.method == Estimation::kReml ? k - m : k);
  result.deviance = -2.0 * result.logLik;
  result.aic = result.deviance + 2.0 * parameters;
  result.bic = result.deviance + parameters * std::log(n);
  const double nc = std::max(n, parameters + 2.0);
  result.aicc = result.deviance + 2.0 * parameters * nc / (nc - parameters - 1.0);

  std::optional<BoundaryTest> phylogenyTest;
  if (options.phylogenyTest) {
    phylogenyTest = boundaryTest(surface, best, fitted, kPhylogenyLevel, scale);
    if (!phylogenyTest->restricted.converged) {
      notConverged("the fit without the phylogeny", phylogenyTest->restricted);
    }
    result.lrtPhylogeny = phylogenyTest->statistic;
    result.lrtPhylogenyP = phylogenyTest->p;
  }
  result.sigma2 = best.sigma2;

  double total = 0.0;
  for (std::size_t l = 0; l < kMultilevelLevels; ++l) {
    total += fitted[l] ? best.sigma2[l] : 0.0;
  }
  const double denominator = total + result.typicalVariance;
  for (std::size_t l = 0; l < kMultilevelLevels; ++l) {
    if (!fitted[l]) {
      continue;
    }
    VarianceComponent c;
    c.level = static_cast<MultilevelLevel>(l);
    c.name = levelName(c.level);
    c.sigma2 = best.sigma2[l];
    c.levels = l == kStudyLevel ? result.studies : l == kObservationLevel ? k : result.species;
    c.i2 = c.sigma2 / denominator;
    if (options.intervals) {
      const ProfileInterval interval = profileInterval(
          surface, best, fitted, l, scale,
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

  const std::vector<double>& beta = best.value.beta;
  const std::vector<double>& covariance = best.value.betaCovariance;
  result.betaCovariance = covariance;
  for (std::size_t j = 0; j < m; ++j) {
    MultilevelCoefficient c;
    if (design) {
      c.name = design->names[j];
      c.group = c.name;
      const auto column = design->x.begin() + static_cast<long>(j * k);
      c.effects = j == 0 ? k : k - static_cast<std::size_t>(std::count(column, column + k, 0.0));
    } else {
      c.name = m == 1 ? "overall mean" : "group " + data.groupLabels[j];
      c.group = m == 1 ? std::string() : data.groupLabels[j];
      c.effects =
          m == 1 ? k
                 : static_cast<std::size_t>(std::count(data.group.begin(), data.group.end(), j));
    }
    // The shift of y moves the intercept (or every group mean), not a moderator's slope.
    c.estimate = beta[j] + (!design || j == 0 ? shift : 0.0);
    c.se = std::sqrt(covariance[j * m + j]);
    c.lower = c.estimate - kZ95 * c.se;
    c.upper = c.estimate + kZ95 * c.se;
    c.z = c.estimate / c.se;
    c.p = twoSidedNormalP(c.z);
    result.coefficients.push_back(c);
  }
  if (m == 1 && !design) {
    const MultilevelCoefficient& mu = result.coefficients.front();
    const double half = kZ95 * std::sqrt(mu.se * mu.se + total);
    result.predictionLower = mu.estimate - half;
    result.predictionUpper = mu.estimate + half;
  }

  result.qe = fixedEffectsResidualQ(yx, m, structure.variances);
  result.qeDf = static_cast<int>(k - m);
  if (result.qeDf > 0) {
    result.qeP = chiprob(result.qe, result.qeDf);
  }
  if (design) {
    moderatorFigures(*design, best, total, result);
  } else if (m > 1) {
    result.qm = waldEqualMeans(beta, covariance);
    result.qmDf = static_cast<int>(m - 1);
    result.qmP = chiprob(*result.qm, result.qmDf);
  }
  return result;
}

}  // namespace sylvara
