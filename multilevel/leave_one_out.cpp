#include "multilevel/leave_one_out.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "base/errors.h"
#include "meta/spd_factor.h"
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

Subset subset(const PhyloTree& phylogeny, std::size_t tips, const MultilevelData& data,
              const std::vector<bool>& keep, Pruning pruning) {
  const std::size_t k = data.effects.size();
  std::vector<bool> tipKept(tips, false);
  for (std::size_t i = 0; i < k; ++i) {
    if (keep[i]) {
      tipKept[data.structure.species[i]] = true;
    }
  }
  std::vector<std::size_t> newTip(tips, 0);
  std::size_t next = 0;
  for (std::size_t s = 0; s < tips; ++s) {
    newTip[s] = next;
    next += tipKept[s] ? 1 : 0;
  }
  Subset out;
  out.tree = next == tips ? phylogeny : pruned(phylogeny, tipKept, pruning);
  MultilevelData& d = out.data;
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
  return out;
}

// The fit without the effects not kept, or nothing when it cannot be made.
std::optional<MultilevelResult> refit(const PhyloTree& phylogeny, std::size_t tips,
                                      const MultilevelData& data, const std::vector<bool>& keep,
                                      const MultilevelOptions& options,
                                      Pruning pruning = Pruning::kNewRoot) {
  const std::size_t kept = static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true));
  const std::size_t p = data.moderators ? data.moderators->columns() : data.groupLabels.size();
  if (kept < p + 2) {
    return std::nullopt;
  }
  try {
    const Subset s = subset(phylogeny, tips, data, keep, pruning);
    if (!data.moderators && s.data.groupLabels.size() != data.groupLabels.size()) {
      return std::nullopt;  // a group's mean is gone with its effects
    }
    try {
      return multilevelMetaAnalysis(s.tree, s.data, options);
    } catch (const NumericalError&) {
      // A search from the full fit's variances can stall where one from the data does not.
      MultilevelOptions cold = options;
      cold.start.clear();
      return multilevelMetaAnalysis(s.tree, s.data, cold);
    }
  } catch (const NumericalError&) {
    return std::nullopt;
  } catch (const InputError&) {
    return std::nullopt;
  }
}

// Runs body(j) for j < n on `threads` threads.
template <typename Body>
void parallelFor(std::size_t n, unsigned threads, Body body) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t j = next++; j < n; j = next++) {
      body(j);
    }
  };
  std::vector<std::thread> pool;
  const unsigned extra = std::min<std::size_t>(threads, n) > 1
                             ? static_cast<unsigned>(std::min<std::size_t>(threads, n)) - 1
                             : 0;
  for (unsigned t = 0; t < extra; ++t) {
    pool.emplace_back(work);
  }
  work();
  for (std::thread& t : pool) {
    t.join();
  }
}

struct Group {
  std::string name;
  std::vector<bool> leaveOut;  // per effect
};

std::vector<LeftOut> leaveEachOut(const PhyloTree& phylogeny, std::size_t tips,
                                  const MultilevelData& data, const MultilevelResult& full,
                                  const MultilevelOptions& options,
                                  const std::vector<Group>& groups, unsigned threads) {
  std::vector<LeftOut> rows(groups.size());
  const double estimate = full.coefficients.front().estimate;
  const double sigma2 = full.sigma2[kPhylogenyLevel];
  parallelFor(groups.size(), threads, [&](std::size_t j) {
    std::vector<bool> keep(groups[j].leaveOut.size());
    std::size_t out = 0;
    for (std::size_t i = 0; i < keep.size(); ++i) {
      keep[i] = !groups[j].leaveOut[i];
      out += groups[j].leaveOut[i] ? 1 : 0;
    }
    LeftOut& row = rows[j];
    row.name = groups[j].name;
    row.effects = out;
    const std::optional<MultilevelResult> r = refit(phylogeny, tips, data, keep, options);
    row.estimable = r.has_value();
    row.estimate = r ? r->coefficients.front().estimate : kNaN;
    row.sigma2Phylogeny = r ? r->sigma2[kPhylogenyLevel] : kNaN;
    row.deltaEstimate = row.estimate - estimate;
    row.deltaSigma2 = row.sigma2Phylogeny - sigma2;
    row.evaluations = r ? r->iterations : 0;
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
std::vector<double> cooksDistances(const PhyloTree& phylogeny, std::size_t tips,
                                   const MultilevelData& data, const MultilevelResult& full,
                                   const MultilevelOptions& quick, unsigned threads) {
  const std::size_t k = data.effects.size();
  const std::size_t p = full.coefficients.size();
  std::vector<double> beta(p);
  for (std::size_t a = 0; a < p; ++a) {
    beta[a] = full.coefficients[a].estimate;
  }
  const SpdFactor information(full.betaCovariance, p, "the covariance of the coefficients");
  std::vector<double> distance(k, kNaN);
  parallelFor(k, threads, [&](std::size_t i) {
    std::vector<bool> keep(k, true);
    keep[i] = false;
    // Cook's distance keeps the tree whole (a species' only record gone leaves its tip
    // without one): only the common-ancestor depths enter V, so the tip can go, not the root.
    const std::optional<MultilevelResult> r =
        refit(phylogeny, tips, data, keep, quick, Pruning::kSameRoot);
    if (!r) {
      return;
    }
    std::vector<double> d(p);
    for (std::size_t a = 0; a < p; ++a) {
      d[a] = beta[a] - r->coefficients[a].estimate;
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
  }
  const std::vector<std::string> tipName = tipNames(phylogeny);
  const std::size_t tips = tipName.size();
  const unsigned threads = std::max(1u, request.threads);
  const auto leaveOut = [&](const std::vector<Group>& groups) {
    return leaveEachOut(phylogeny, tips, data, full, quick, groups, threads);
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
    result.cooksDistance = cooksDistances(phylogeny, tips, data, full, quick, threads);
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
