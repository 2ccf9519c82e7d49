#include "zudoz_arav/phylogenetic_analysis.h"

#include <cassert>
#include <cstddef>
#include <memory>
#include <utility>

#include "base/errors.h"
#include "meta/covariance_source.h"
#include "meta/linear_algebra.h"
#include "meta/meta_analysis.h"
#include "phylogeny/covariance_matrix.h"
#include "phylogeny/study_data.h"
#include "phylogeny/tree_gls.h"
#include "phylogeny/tree_queries.h"
#include "zudoz_arav/tree_covariance.h"

namespace sylvara {

namespace {

constexpr const char* kSection = "section B";
// At most this many tips are named per tree in one message.
constexpr std::size_t kListedTips = 10;

// "tip "a"" or "tips "a", "b" and 3 more" for the tips of the tree at root distance 0; empty
// when there are none.
std::string tipsAtRoot(const PhyloTree& tree) {
  const std::vector<double> distances = tipRootDistances(tree);
  const std::vector<std::string> names = tipNames(tree);
  std::vector<std::size_t> zero;
  for (std::size_t i = 0; i < distances.size(); ++i) {
    if (distances[i] == 0.0) {
      zero.push_back(i);
    }
  }
  if (zero.empty()) {
    return "";
  }
  std::string text = zero.size() == 1 ? "tip " : "tips ";
  for (std::size_t i = 0; i < zero.size() && i < kListedTips; ++i) {
    text += (i == 0 ? "\"" : ", \"") + names[zero[i]] + "\"";
  }
  if (zero.size() > kListedTips) {
    text += " and " + std::to_string(zero.size() - kListedTips) + " more";
  }
  return text;
}

// R(i, i) = M(i, i) / M(i, i) is 0/0 for a tip at root distance 0, so every such tip, of the
// whole tree and of each pruned tree, is reported before anything is computed. In a pruned tree
// the root is the group's most recent common ancestor: a tip hanging from it on a zero-length
// branch is at distance 0 there even when it is not in the whole tree.
void checkRootDistances(const PhyloTree& tree, const std::vector<PrunedTree>& subtrees,
                        const GroupDesign& design) {
  std::string faults;
  auto add = [&faults](const std::string& fault) {
    faults += (faults.empty() ? "" : "; ") + fault;
  };
  const std::string whole = tipsAtRoot(tree);
  if (!whole.empty()) {
    add(whole + " of the phylogeny");
  }
  for (std::size_t j = 0; j < subtrees.size(); ++j) {
    const std::string group = tipsAtRoot(subtrees[j].tree);
    if (!group.empty()) {
      add(group + " of group " + design.labels[j] +
          " (measured from the group's most recent common ancestor)");
    }
  }
  if (!faults.empty()) {
    throw InputError(std::string(kSection) +
                     ": the phylogenetic correlation of a tip at distance 0 from the root is "
                     "undefined (0/0), and these tips lie there: " +
                     faults + "; give them branch lengths above 0");
  }
}

// V = S·R·S of the whole tree and V_j of each pruned tree, built in place in their own
// buffers: one k × k matrix and the groups' n_j × n_j ones, nothing copied.
std::unique_ptr<CovarianceSource> denseCovariance(const PhyloTree& tree,
                                                  const std::vector<PrunedTree>& subtrees,
                                                  const GroupDesign& design,
                                                  const std::vector<double>& v,
                                                  std::vector<std::string> names) {
  const std::size_t k = v.size();
  std::vector<double> whole(k * k);
  [[maybe_unused]] const bool wholeDefined =
      writeCovarianceLower(tree, v.data(), whole.data(), k).empty();
  assert(wholeDefined && "root distances were checked");
  std::vector<std::vector<double>> groups;
  groups.reserve(subtrees.size());
  for (std::size_t j = 0; j < subtrees.size(); ++j) {
    const std::vector<std::size_t>& members = design.members[j];
    const std::size_t n = members.size();
    std::vector<double> vj;
    vj.reserve(n);
    for (std::size_t i : members) {
      vj.push_back(v[i]);
    }
    std::vector<double> block(n * n);
    [[maybe_unused]] const bool groupDefined =
        writeCovarianceLower(subtrees[j].tree, vj.data(), block.data(), n).empty();
    assert(groupDefined && "root distances were checked");
    groups.push_back(std::move(block));
  }
  return std::make_unique<DenseCovariance>(std::move(whole), std::move(groups), std::move(names),
                                           kSection);
}

// The one place where the covariance route is chosen. On a (near-)ultrametric tree the tree
// pass gives the same figures in O(k) memory and time; everywhere else, and on request, the
// k × k matrices are built and factored.
std::unique_ptr<CovarianceSource> chooseCovarianceSource(const PhyloTree& tree,
                                                         const std::vector<PrunedTree>& subtrees,
                                                         const GroupDesign& design,
                                                         const std::vector<double>& v,
                                                         std::vector<std::string> names,
                                                         const PhylogeneticOptions& options) {
  if (!options.forceDense && suitsTreePass(tree)) {
    return std::make_unique<TreeCovariance>(tree, subtrees, design, v, std::move(names), kSection);
  }
  return denseCovariance(tree, subtrees, design, v, std::move(names));
}

}  // namespace

std::vector<PrunedTree> splitTreeByGroup(const PhyloTree& tree, const GroupDesign& design) {
  // Tips are chosen by position, not by name: for the tree's unique tip names this is the cut
  // by names, and no name (not even "node", which would find the root) can pick another node.
  std::vector<PrunedTree> subtrees;
  subtrees.reserve(design.groupCount());
  for (const std::vector<std::size_t>& members : design.members) {
    std::vector<bool> keep(design.studyCount(), false);
    for (std::size_t i : members) {
      keep[i] = true;
    }
    subtrees.push_back(pruneToTips(tree, keep));
  }
  return subtrees;
}

std::vector<PrunedTree> splitTreeByGroup(const PhyloTree& tree) {
  return splitTreeByGroup(tree, makeGroupDesign(tipGroupLabels(tree)));
}

AnalysisResult phylogeneticMetaAnalysis(const NEWMAT::ColumnVector& y,
                                        const NEWMAT::ColumnVector& v,
                                        const std::vector<std::string>& codes,
                                        const PhyloTree& tree, const PhylogeneticOptions& options) {
  [[maybe_unused]] const std::size_t k = codes.size();
  assert(rowCount(y) == k && rowCount(v) == k && "parallel inputs");
  assert(static_cast<std::size_t>(tipCount(tree)) == k && "one study per tip");
  const std::vector<double> effects = toVector(y);
  const std::vector<double> variances = toVector(v);
  const GroupDesign design = makeGroupDesign(codes);

  const std::vector<PrunedTree> subtrees = splitTreeByGroup(tree, design);
  checkRootDistances(tree, subtrees, design);
  std::vector<int> groupPolytomies;
  int polyLines = 0;
  for (const PrunedTree& subtree : subtrees) {
    groupPolytomies.push_back(polytomyCount(subtree.tree));
    polyLines += subtree.newRootIsPolytomy ? 1 : 0;
  }

  std::unique_ptr<CovarianceSource> source =
      chooseCovarianceSource(tree, subtrees, design, variances, tipNames(tree), options);
  AnalysisResult result =
      runAnalysis(*source, effects, variances, design, groupPolytomies, polytomyCount(tree));
  result.polyLines = polyLines;
  return result;
}

}  // namespace sylvara
