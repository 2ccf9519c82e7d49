#include "multilevel/leave_one_out.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/errors.h"
#include "meta/compute_plan.h"
#include "meta/likelihood.h"
#include "meta/spd_factor.h"
#include "meta/variance_fit.h"
#include "multilevel/multilevel_covariance.h"
#include "multilevel/parallel_for.h"
#include "phylogeny/group_subtrees.h"
#include "phylogeny/tree_queries.h"
#include "tree_class/tree_index.h"

namespace sylvara {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kUnset = static_cast<std::size_t>(-1);

// Where the tips a refit keeps sit on the tree.
enum class Pruning {
  kNewRoot,   // the pruned tree, rooted at the common ancestor of the tips kept
  kSameRoot,  // the pruned tree below the full tree's root, so every root distance stays
};

// The tree pruned to the tips flagged, its root where `pruning` puts it.
PhyloTree pruned(const PhyloTree& phylogeny, const std::vector<bool>& tipKept, Pruning pruning) {
  PhyloTree tree = pruneToTips(phylogeny, tipKept).tree;
  if (pruning == Pruning::kNewRoot) {
    return tree;
  }
  // A root left with one child gave way to it: below the old root again, at its old depth.
  const std::size_t first =
      static_cast<std::size_t>(std::find(tipKept.begin(), tipKept.end(), true) - tipKept.begin());
  const double depth = rootDistances(phylogeny)[first] - rootDistances(tree).front();
  if (!(depth > 1e-12 * rootDistances(phylogeny)[first])) {
    return tree;
  }
  PhyloTree rooted;
  TreeNode root = *phylogeny.begin();
  rooted.insert_before(rooted.end(), root);
  PhyloTree::pre_order_iterator child = rooted.add_child_subtree(rooted.begin(), tree.begin());
  child->branchLength = depth;
  return rooted;
}

// The data of the effects with keep[i], on the tree pruned to the species they leave; codes of
// studies and groups renumbered in order of appearance, the design's rows kept.
struct Subset {
  PhyloTree tree;
  MultilevelData data;
};

// Per tip, whether an effect kept lies on it.
std::vector<bool> tipsKept(std::size_t tips, const MultilevelData& data,
                           const std::vector<bool>& keep) {
  std::vector<bool> tipKept(tips, false);
  for (std::size_t i = 0; i < keep.size(); ++i) {
    if (keep[i]) {
      tipKept[data.structure.species[i]] = true;
    }
  }
  return tipKept;
}

// The data of the effects with keep[i], their species numbered among the tips kept.
MultilevelData subsetData(const std::vector<bool>& tipKept, const MultilevelData& data,
                          const std::vector<bool>& keep) {
  const std::size_t k = data.effects.size();
  const std::size_t tips = tipKept.size();
  std::vector<std::size_t> newTip(tips, 0);
  std::size_t next = 0;
  for (std::size_t s = 0; s < tips; ++s) {
    newTip[s] = next;
    next += tipKept[s] ? 1 : 0;
  }
  MultilevelData d;
  std::vector<std::size_t> studyCode(data.structure.studyCount, kUnset);
  std::vector<std::size_t> groupCode(data.groupLabels.size(), kUnset);
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < k; ++i) {
    if (!keep[i]) {
      continue;
    }
    rows.push_back(i);
    d.effects.push_back(data.effects[i]);
    d.structure.species.push_back(newTip[data.structure.species[i]]);
    d.structure.variances.push_back(data.structure.variances[i]);
    std::size_t study = data.structure.study[i];
    if (study != kNoStudy) {
      if (studyCode[study] == kUnset) {
        studyCode[study] = d.structure.studyCount++;
      }
      study = studyCode[study];
    }
    d.structure.study.push_back(study);
    std::size_t& group = groupCode[data.group[i]];
    if (group == kUnset) {
      group = d.groupLabels.size();
      d.groupLabels.push_back(data.groupLabels[data.group[i]]);
    }
    d.group.push_back(group);
  }
  d.structure.sampling = keptRows(data.structure.sampling, rows);
  if (data.moderators) {
    const ModeratorDesign& full = *data.moderators;
    ModeratorDesign design;
    design.rows = rows.size();
    design.names = full.names;
    design.terms = full.terms;
    design.x.reserve(rows.size() * full.columns());
    for (std::size_t j = 0; j < full.columns(); ++j) {
      for (std::size_t i : rows) {
        design.x.push_back(full.x[j * k + i]);
      }
    }
    d.moderators = std::move(design);
  }
  return d;
}

Subset subset(const PhyloTree& phylogeny, std::size_t tips, const MultilevelData& data,
              const std::vector<bool>& keep, Pruning pruning) {
  const std::vector<bool> tipKept = tipsKept(tips, data, keep);
  Subset out;
  const bool all = std::find(tipKept.begin(), tipKept.end(), false) == tipKept.end();
  out.tree = all ? phylogeny : pruned(phylogeny, tipKept, pruning);
  out.data = subsetData(tipKept, data, keep);
  return out;
}

// What a refit gives of its fit.
struct Refit {
  std::vector<double> coefficients;  // the estimates
  double sigma2Phylogeny = 0.0;
  int evaluations = 0;
};

// The fit without the effects not kept on the tree pruned of them, or nothing when it cannot be
// made.
std::optional<Refit> prunedRefit(const PhyloTree& phylogeny, std::size_t tips,
                                 const MultilevelData& data, const std::vector<bool>& keep,
                                 const MultilevelOptions& options, Pruning pruning) {
  const std::size_t kept = static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true));
  const std::size_t p = data.moderators ? data.moderators->columns() : data.groupLabels.size();
  if (kept < p + 2) {
    return std::nullopt;
  }
  std::optional<MultilevelResult> r;
  try {
    const Subset s = subset(phylogeny, tips, data, keep, pruning);
    if (!data.moderators && s.data.groupLabels.size() != data.groupLabels.size()) {
      return std::nullopt;  // a group's mean is gone with its effects
    }
    try {
      r = multilevelMetaAnalysis(s.tree, s.data, options);
    } catch (const NumericalError&) {
      // A search from the full fit's variances can stall where one from the data does not.
      MultilevelOptions cold = options;
      cold.start.clear();
      r = multilevelMetaAnalysis(s.tree, s.data, cold);
    }
  } catch (const NumericalError&) {
    return std::nullopt;
  } catch (const InputError&) {
    return std::nullopt;
  }
  Refit out;
  for (const MultilevelCoefficient& c : r->coefficients) {
    out.coefficients.push_back(c.estimate);
  }
  out.sigma2Phylogeny = r->sigma2[kPhylogenyLevel];
  out.evaluations = r->iterations;
  return out;
}

// The fit of `part`'s overall mean with V from `family`, as multilevelMetaAnalysis makes it: y
// about its fixed-effects mean, the start and scale from `part`, steps where they pay; nothing
// when it does not converge.
std::optional<Refit> familyRefit(const CovarianceFamily& family, const MultilevelData& part,
                                 const std::vector<bool>& fitted,
                                 const MultilevelOptions& options) {
  const std::size_t k = part.effects.size();
  const std::vector<double>& y = part.effects;
  const std::vector<double>& v = part.structure.variances;
  double sumW = 0.0;
  double sumWy = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    sumW += 1.0 / v[i];
    sumWy += y[i] / v[i];
  }
  const double shift = sumWy / sumW;
  std::vector<double> yx(2 * k, 1.0);
  for (std::size_t i = 0; i < k; ++i) {
    yx[i] = y[i] - shift;
  }
  const LikelihoodSurface surface(family, std::move(yx), 1, options.method);
  double mean = 0.0;
  for (double x : y) {
    mean += x;
  }
  mean /= static_cast<double>(k);
  double spread = 0.0;
  for (double x : y) {
    spread += (x - mean) * (x - mean);
  }
  spread /= static_cast<double>(k - 1);
  const double scale = std::max(spread, typicalSamplingVariance(v));
  const std::size_t levels =
      static_cast<std::size_t>(std::count(fitted.begin(), fitted.end(), true));
  const double each =
      std::max(spread - typicalSamplingVariance(v), 0.1 * scale) / static_cast<double>(levels);
  std::vector<double> start(kMultilevelLevels, 0.0);
  for (std::size_t l = 0; l < kMultilevelLevels; ++l) {
    start[l] = fitted[l] ? each : 0.0;
    if (options.start.size() == kMultilevelLevels && fitted[l] && options.start[l] > 0.0) {
      start[l] = options.start[l];
    }
  }
  FitControl control = options.control;
  control.averageInformation =
      control.averageInformation && static_cast<double>(k) * 4.0 >= kStepsFrom;
  if (options.start.empty() && control.explore == 0.0) {
    return std::nullopt;  // a fit from the data explores first: the pruned tree's route
  }
  const VarianceFit best = maximiseLikelihood(surface, start, fitted, scale, control);
  if (!best.converged) {
    return std::nullopt;
  }
  Refit out;
  out.coefficients = {best.value.beta.front() + shift};
  out.sigma2Phylogeny = best.sigma2[kPhylogenyLevel];
  out.evaluations = best.evaluations;
  return out;
}

// The refits of one run. Where the full fit took the tree's route for an overall mean without
// blocks of V, a refit reuses the whole tree's family with the effects left out silent, when
// that is the V the pruned tree gives: the kept tips' common ancestor is the root (or the root
// is kept in place), and the same levels are fitted. Each thread has its own family, as a
// factor sets its tree's lengths. Any other refit, or one whose fit fails there, is made on the
// pruned tree.
class Refitter {
 public:
  Refitter(const PhyloTree& phylogeny, const MultilevelData& data, const MultilevelResult& full,
           const MultilevelOptions& options, unsigned threads)
      : phylogeny_(phylogeny),
        index_(phylogeny),
        data_(data),
        options_(options),
        families_(threads) {
    reusable_ = !full.dense && !full.sparse && !data.moderators && data.groupLabels.size() == 1 &&
                data.structure.sampling.blocks.empty() &&
                !(options.test == CoefficientTest::kT && options.dfs == DegreesRule::kContain);
    if (reusable_) {
      fitted_ = levelsToFit(data, options);
      structure_ = data.structure;
      if (!fitted_[kStudyLevel]) {
        structure_.study.assign(structure_.species.size(), kNoStudy);
        structure_.studyCount = 0;
      }
    }
  }

  std::size_t tips() const { return index_.tipCount(); }

  // The refit without the effects not kept on thread `worker`.
  std::optional<Refit> operator()(unsigned worker, const std::vector<bool>& keep,
                                  Pruning pruning) const {
    if (reusable_) {
      const std::optional<Refit> r = reused(worker, keep, pruning);
      if (r) {
        return r;
      }
    }
    return prunedRefit(phylogeny_, tips(), data_, keep, options_, pruning);
  }

 private:
  std::optional<Refit> reused(unsigned worker, const std::vector<bool>& keep,
                              Pruning pruning) const {
    // A search without derivatives stops where rounding in its last comparisons puts it, within
    // its tolerance; the steps converge beyond it, so only their refits come out as the pruned
    // tree's would.
    const std::size_t kept = static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true));
    if (!options_.control.averageInformation || static_cast<double>(kept) * 4.0 < kStepsFrom) {
      return std::nullopt;
    }
    const std::vector<bool> tipKept = tipsKept(tips(), data_, keep);
    if (pruning == Pruning::kNewRoot) {
      const auto first = std::find(tipKept.begin(), tipKept.end(), true);
      const auto last = std::find(tipKept.rbegin(), tipKept.rend(), true);
      const std::size_t a = static_cast<std::size_t>(first - tipKept.begin());
      const std::size_t b = tipKept.size() - 1 - static_cast<std::size_t>(last - tipKept.rbegin());
      if (index_.commonAncestor(index_.tipNode(a), index_.tipNode(b)) != 0) {
        return std::nullopt;  // the pruned tree's root moves, and every root distance with it
      }
    }
    try {
      const MultilevelData part = subsetData(tipKept, data_, keep);
      if (levelsToFit(part, options_) != fitted_) {
        return std::nullopt;
      }
      std::unique_ptr<MultilevelTreeCovariance>& whole = families_[worker];
      if (whole == nullptr) {
        whole = std::make_unique<MultilevelTreeCovariance>(phylogeny_, structure_);
      }
      const std::unique_ptr<CovarianceFamily> family = whole->restricted(keep);
      return family ? familyRefit(*family, part, fitted_, options_) : std::nullopt;
    } catch (const NumericalError&) {
      return std::nullopt;
    } catch (const InputError&) {
      return std::nullopt;
    }
  }

  const PhyloTree& phylogeny_;
  const TreeIndex index_;
  const MultilevelData& data_;
  const MultilevelOptions& options_;
  bool reusable_ = false;
  std::vector<bool> fitted_;
  EffectStructure structure_;  // the study level cleared where it is not fitted, as the fit does
  mutable std::vector<std::unique_ptr<MultilevelTreeCovariance>> families_;  // per thread
};

struct Group {
  std::string name;
  std::vector<bool> leaveOut;  // per effect
};

std::vector<LeftOut> leaveEachOut(const Refitter& refit, const MultilevelResult& full,
                                  const std::vector<Group>& groups, unsigned threads) {
  std::vector<LeftOut> rows(groups.size());
  const double estimate = full.coefficients.front().estimate;
  const double sigma2 = full.sigma2[kPhylogenyLevel];
  parallelFor(groups.size(), threads, [&](unsigned worker, std::size_t j) {
    std::vector<bool> keep(groups[j].leaveOut.size());
    std::size_t out = 0;
    for (std::size_t i = 0; i < keep.size(); ++i) {
      keep[i] = !groups[j].leaveOut[i];
      out += groups[j].leaveOut[i] ? 1 : 0;
    }
    LeftOut& row = rows[j];
    row.name = groups[j].name;
    row.effects = out;
    const std::optional<Refit> r = refit(worker, keep, Pruning::kNewRoot);
    row.estimable = r.has_value();
    row.estimate = r ? r->coefficients.front() : kNaN;
    row.sigma2Phylogeny = r ? r->sigma2Phylogeny : kNaN;
    row.deltaEstimate = row.estimate - estimate;
    row.deltaSigma2 = row.sigma2Phylogeny - sigma2;
    row.evaluations = r ? r->evaluations : 0;
  });
  return rows;
}

// A refit moves the variances little from the full fit's: started there with a small first
// step, but stopped by the full fit's tolerance, since a step that small says nothing of how far
// the top of a flat likelihood still is.
MultilevelOptions refitOptions(const MultilevelOptions& options, const MultilevelResult& full) {
  MultilevelOptions quick = options;
  quick.intervals = false;
  quick.robust.reset();
  quick.phylogenyTest = false;
  quick.start = full.sigma2;
  quick.control.initialStep = 0.01;
  quick.control.tolerance = options.control.tolerance;
  return quick;
}

// One group per species, named after its tip.
std::vector<Group> speciesGroups(const std::vector<std::string>& tipName,
                                 const MultilevelData& data) {
  const std::size_t k = data.effects.size();
  std::vector<Group> groups(tipName.size());
  for (std::size_t s = 0; s < tipName.size(); ++s) {
    groups[s].name = tipName[s];
    groups[s].leaveOut.assign(k, false);
  }
  for (std::size_t i = 0; i < k; ++i) {
    groups[data.structure.species[i]].leaveOut[i] = true;
  }
  return groups;
}

// One group per study, named by `studyNames` (or its number past their end).
std::vector<Group> studyGroups(const std::vector<std::string>& studyNames,
                               const MultilevelData& data) {
  const std::size_t k = data.effects.size();
  std::vector<Group> groups(data.structure.studyCount);
  for (std::size_t t = 0; t < groups.size(); ++t) {
    groups[t].name = t < studyNames.size() ? studyNames[t] : std::to_string(t + 1);
    groups[t].leaveOut.assign(k, false);
  }
  for (std::size_t i = 0; i < k; ++i) {
    if (data.structure.study[i] != kNoStudy) {
      groups[data.structure.study[i]].leaveOut[i] = true;
    }
  }
  return groups;
}

// One group per internal node with at least `smallest` species but not all, named
// "first..last" after its outermost tips, by first tip and then largest clade first. A clade's
// species are a contiguous range of tip order.
std::vector<Group> cladeGroups(const PhyloTree& phylogeny, const std::vector<std::string>& tipName,
                               const MultilevelData& data, std::size_t smallest) {
  const TreeIndex index(phylogeny);
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (index.node(i).isInternal) {
      ranges.emplace_back(index.tipsBefore(i), index.tipsBefore(index.end(i)));
    }
  }
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  });
  const std::size_t k = data.effects.size();
  std::vector<Group> groups;
  for (const auto& [first, end] : ranges) {
    const std::size_t size = end - first;
    if (size < smallest || size >= tipName.size()) {
      continue;
    }
    Group g;
    g.name = tipName[first] + ".." + tipName[end - 1];
    g.leaveOut.assign(k, false);
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t s = data.structure.species[i];
      g.leaveOut[i] = s >= first && s < end;
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

// Why no clade is left out: the largest short of the whole tree is smaller than asked for.
std::string noCladeNotice(const PhyloTree& phylogeny, std::size_t smallest) {
  const TreeIndex index(phylogeny);
  std::size_t largest = 0;
  for (std::size_t i = 0; i < index.size(); ++i) {
    const std::size_t size = index.tipsBefore(index.end(i)) - index.tipsBefore(i);
    if (index.node(i).isInternal && size < index.tipCount()) {
      largest = std::max(largest, size);
    }
  }
  return "section D's clade refits: no clade short of the whole tree has " +
         std::to_string(smallest) + " species or more (" +
         (largest > 0 ? "the largest has " + std::to_string(largest)
                      : std::string("the tree has none but the whole")) +
         ")";
}

// Cook's distance of each effect against the full fit's Cov(β̂); NaN where a refit fails.
std::vector<double> cooksDistances(const Refitter& refit, const MultilevelData& data,
                                   const MultilevelResult& full, unsigned threads) {
  const std::size_t k = data.effects.size();
  const std::size_t p = full.coefficients.size();
  std::vector<double> beta(p);
  for (std::size_t a = 0; a < p; ++a) {
    beta[a] = full.coefficients[a].estimate;
  }
  const SpdFactor information(full.betaCovariance, p, "the covariance of the coefficients");
  std::vector<double> distance(k, kNaN);
  parallelFor(k, threads, [&](unsigned worker, std::size_t i) {
    std::vector<bool> keep(k, true);
    keep[i] = false;
    // Cook's distance keeps the tree whole (a species' only record gone leaves its tip
    // without one): only the common-ancestor depths enter V, so the tip can go, not the root.
    const std::optional<Refit> r = refit(worker, keep, Pruning::kSameRoot);
    if (!r) {
      return;
    }
    std::vector<double> d(p);
    for (std::size_t a = 0; a < p; ++a) {
      d[a] = beta[a] - r->coefficients[a];
    }
    distance[i] = information.quadraticForm(std::move(d));
  });
  return distance;
}

}  // namespace

LeaveOneOut leaveOneOut(const PhyloTree& phylogeny, const MultilevelData& data,
                        const MultilevelResult& full, const MultilevelOptions& options,
                        const std::vector<std::string>& studyNames,
                        const LeaveOneOutRequest& request) {
  MultilevelOptions quick = refitOptions(options, full);
  if (request.threads > 1) {
    quick.threads = 1;  // refits run side by side: one BLAS thread each
    useBlasThreads(1);  // for those that reuse the whole tree's family, which plan nothing
  }
  const std::vector<std::string> tipName = tipNames(phylogeny);
  const unsigned threads = std::max(1u, request.threads);
  const Refitter refit(phylogeny, data, full, quick, threads);
  const auto leaveOut = [&](const std::vector<Group>& groups) {
    return leaveEachOut(refit, full, groups, threads);
  };
  LeaveOneOut result;
  result.cladeSize = request.cladeSize;
  if (request.species) {
    result.species = leaveOut(speciesGroups(tipName, data));
  }
  if (request.studies && data.structure.studyCount > 0) {
    result.study = leaveOut(studyGroups(studyNames, data));
  }
  if (request.cladeSize > 0) {
    result.clade = leaveOut(cladeGroups(phylogeny, tipName, data, request.cladeSize));
    if (result.clade.empty()) {
      result.notices.push_back(noCladeNotice(phylogeny, request.cladeSize));
    }
  }
  if (request.cooks) {
    result.cooksDistance = cooksDistances(refit, data, full, threads);
  }
  return result;
}

std::vector<std::size_t> mostInfluential(const std::vector<LeftOut>& rows, std::size_t count) {
  std::vector<std::size_t> order(rows.size());
  for (std::size_t j = 0; j < rows.size(); ++j) {
    order[j] = j;
  }
  const auto key = [&rows](std::size_t j) {
    const LeftOut& r = rows[j];
    return r.estimable ? std::make_pair(std::fabs(r.deltaEstimate), std::fabs(r.deltaSigma2))
                       : std::make_pair(-1.0, -1.0);
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
  order.resize(std::min(count, order.size()));
  return order;
}

}  // namespace sylvara
