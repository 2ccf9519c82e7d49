#include "multilevel/multilevel_robust.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>
#include <utility>

#include "stats/student_t.h"

namespace sylvara {

namespace {

// True when every effect of each code of `codes` (kNoStudy: none) lies in one cluster.
bool nests(const std::vector<std::size_t>& codes, const std::vector<std::size_t>& cluster) {
  std::vector<std::size_t> clusterOf;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::size_t c = codes[i];
    if (c == kNoStudy) {
      continue;
    }
    if (c >= clusterOf.size()) {
      clusterOf.resize(c + 1, kNoStudy);
    }
    if (clusterOf[c] == kNoStudy) {
      clusterOf[c] = cluster[i];
    } else if (clusterOf[c] != cluster[i]) {
      return false;
    }
  }
  return true;
}

// M's block over the rows of one cluster, row-major, for a fit whose levels nest in it.
std::vector<double> marginalBlock(const RobustFit& fit, const std::vector<std::size_t>& rows,
                                  const std::vector<std::size_t>& blockOf) {
  const EffectStructure& s = *fit.structure;
  const std::size_t b = rows.size();
  std::vector<double> m(b * b, 0.0);
  for (std::size_t x = 0; x < b; ++x) {
    for (std::size_t y = 0; y < b; ++y) {
      const std::size_t i = rows[x];
      const std::size_t j = rows[y];
      double v = 0.0;
      if (fit.fitted[kSpeciesLevel] && s.species[i] == s.species[j]) {
        v += fit.sigma2[kSpeciesLevel];
      }
      if (s.study[i] != kNoStudy && s.study[i] == s.study[j]) {
        v += fit.sigma2[kStudyLevel];
      }
      if (i == j) {
        v += fit.sigma2[kObservationLevel] + s.variances[i];
      }
      m[x * b + y] = v;
    }
  }
  // The sampling covariance's blocks: their off-diagonal entries.
  for (std::size_t x = 0; x < b; ++x) {
    const std::size_t block = blockOf[rows[x]];
    if (block == kNoStudy) {
      continue;
    }
    const SamplingBlock& sb = s.sampling.blocks[block];
    for (std::size_t y = 0; y < b; ++y) {
      if (x == y || blockOf[rows[y]] != block) {
        continue;
      }
      const auto at = [&sb](std::size_t row) {
        std::size_t a = 0;
        while (sb.rows[a] != row) {
          ++a;
        }
        return a;
      };
      m[x * b + y] += sb.covariance[at(rows[x]) * sb.rows.size() + at(rows[y])];
    }
  }
  return m;
}

std::vector<std::size_t> blockOfEffects(const EffectStructure& s) {
  std::vector<std::size_t> blockOf(s.species.size(), kNoStudy);
  for (std::size_t b = 0; b < s.sampling.blocks.size(); ++b) {
    for (std::size_t i : s.sampling.blocks[b].rows) {
      blockOf[i] = b;
    }
  }
  return blockOf;
}

std::string countText(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

RobustCoefficient robustPrediction(const MultilevelRobust& robust, const std::vector<double>& x0,
                                   double estimate) {
  const std::size_t p = x0.size();
  assert(robust.estimator && robust.covariance.size() == p * p && "a robust fit of p columns");
  double variance = 0.0;
  std::vector<double> fitted(p);
  for (std::size_t a = 0; a < p; ++a) {
    fitted[a] = x0[a] / robust.columnScale[a];
    for (std::size_t b = 0; b < p; ++b) {
      variance += x0[a] * robust.covariance[a * p + b] * x0[b];
    }
  }
  RobustCoefficient r;
  r.type = robust.type;
  r.se = std::sqrt(std::max(variance, 0.0));
  r.t = estimate / r.se;
  r.df = robust.estimator->contrastDegreesOfFreedom(fitted);
  r.p = 2.0 * studentTUpperTail(std::fabs(r.t), r.df);
  const double quantile = studentTQuantile(0.975, r.df);
  r.lower = estimate - quantile * r.se;
  r.upper = estimate + quantile * r.se;
  return r;
}

const char* crossingLevel(const RobustFit& fit, const std::vector<std::size_t>& cluster) {
  const EffectStructure& s = *fit.structure;
  if (fit.fitted[kPhylogenyLevel]) {
    return "phylogeny";
  }
  if (fit.fitted[kSpeciesLevel] && !nests(s.species, cluster)) {
    return "species";
  }
  if (fit.fitted[kStudyLevel] && !nests(s.study, cluster)) {
    return "study";
  }
  if (!nests(blockOfEffects(s), cluster)) {
    return "sampling covariance";
  }
  return nullptr;
}

RobustOutcome robustInference(const RobustFit& fit, RobustType asked) {
  const std::size_t k = fit.residuals.size();
  const std::size_t p = fit.beta.size();
  assert(fit.cluster.size() == k && fit.estimates.size() == p && "a cluster per effect");
  const std::size_t c = fit.clusterCount;
  const std::string column = "column " + fit.clusterColumn;
  RobustOutcome outcome;
  if (c <= p) {
    outcome.notice = "section D: robust inference needs more clusters than the model's " +
                     countText(p, "coefficient", "coefficients") + ", but " + column + " gives " +
                     countText(c, "cluster", "clusters");
    outcome.noticeAction = "No robust figures";
    return outcome;
  }
  SandwichModel model;
  model.rows = k;
  model.columns = p;
  model.x = fit.x;
  model.weightedX = fit.marginal->solve(fit.x, p);
  model.residuals = fit.residuals;
  model.bread = fit.bread;
  model.clusters.resize(c);
  for (std::size_t i = 0; i < k; ++i) {
    model.clusters[fit.cluster[i]].push_back(i);
  }
  RobustType type = asked;
  const char* crossing = asked == RobustType::kCR2 ? crossingLevel(fit, fit.cluster) : nullptr;
  if (crossing != nullptr) {
    type = RobustType::kCR1;
    const std::string level(crossing);
    outcome.notice =
        "section D: CR2 needs every random effect nested within the clusters of " + column +
        ", but the " + level +
        (level == "phylogeny"
             ? " level correlates effects of different clusters; CR1 is given instead, and "
               "with a phylogeny its intervals tend to cover less often than they say "
               "(Williams et al. 2025)"
             : " level crosses them; CR1 is given instead");
    outcome.noticeAction = "CR1 given";
  }
  std::vector<std::vector<double>> blocks;
  if (type == RobustType::kCR2) {
    const std::vector<std::size_t> blockOf = blockOfEffects(*fit.structure);
    for (const std::vector<std::size_t>& rows : model.clusters) {
      blocks.push_back(marginalBlock(fit, rows, blockOf));
    }
  }
  const auto estimator = std::make_shared<const ClusterRobust>(
      type == RobustType::kCR2 ? ClusterRobust::cr2(model, std::move(blocks))
                               : ClusterRobust::cr1(model));
  const ClusterRobust& robust = *estimator;
  MultilevelRobust out;
  out.type = type;
  out.clusterColumn = fit.clusterColumn;
  out.clusters = c;
  out.covariance = robust.covariance();
  out.estimator = estimator;
  out.columnScale = fit.columnScale;
  for (std::size_t a = 0; a < p; ++a) {
    for (std::size_t b = 0; b < p; ++b) {
      out.covariance[a * p + b] *= fit.columnScale[a] * fit.columnScale[b];
    }
  }
  for (std::size_t j = 0; j < p; ++j) {
    std::vector<double> unit(p, 0.0);
    unit[j] = 1.0;
    outcome.coefficients.push_back(robustPrediction(out, unit, fit.estimates[j]));
  }
  if (fit.q > 0) {
    out.qm = robust.wald(fit.beta, fit.contrast, fit.q);
  }
  outcome.robust = std::move(out);
  return outcome;
}

}  // namespace sylvara
