#include "zudoz_arav/phylogenetic_analysis.h"

#include <cassert>
#include <cstddef>
#include <limits>
#include <memory>
#include <utility>

#include "base/errors.h"
#include "meta/compute_plan.h"
#include "meta/dense_covariance.h"
#include "meta/meta_analysis.h"
#include "phylogeny/covariance_matrix.h"
#include "phylogeny/tree_gls.h"
#include "phylogeny/tree_queries.h"
#include "zudoz_arav/tree_covariance.h"

namespace sylvara {

namespace {

constexpr const char* kSection = "section B";
// At most this many tips are named per tree in one message.
constexpr std::size_t kListedTips = 10;
// R(i, j) divides by M(i, i) + M(j, j), which must stay finite.
constexpr double kLargestRootDistance = std::numeric_limits<double>::max() / 2.0;

// "tip "a"" or "tips "a", "b" and 3 more" for the tips of the tree flagged in `listed`; empty
// when there are none.
std::string tipList(const PhyloTree& tree, const std::vector<bool>& listed) {
  std::vector<std::size_t> tips;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (listed[i]) {
      tips.push_back(i);
    }
  }
  if (tips.empty()) {
    return "";
  }
  const std::vector<std::string> names = tipNames(tree);
  std::string text = tips.size() == 1 ? "tip " : "tips ";
  for (std::size_t i = 0; i < tips.size() && i < kListedTips; ++i) {
    text += (i == 0 ? "\"" : ", \"") + names[tips[i]] + "\"";
  }
  if (tips.size() > kListedTips) {
    text += " and " + std::to_string(tips.size() - kListedTips) + " more";
  }
  return text;
}

// Every tip of the whole tree and of each pruned tree whose covariance is undefined, reported
// before anything is computed. R(i, i) = M(i, i) / M(i, i) is 0/0 for a tip at root distance 0,
// and beyond half the double range M(i, i) + M(j, j) is infinite. In a pruned tree the root is
// the group's most recent common ancestor: a tip hanging from it on a zero-length branch is at
// distance 0 there even when it is not in the whole tree.
void checkRootDistances(const PhyloTree& tree, const std::vector<PrunedTree>& subtrees,
                        const GroupDesign& design) {
  std::string atRoot;
  std::string tooFar;
  const auto add = [](std::string& faults, const std::string& fault) {
    faults += (faults.empty() ? "" : "; ") + fault;
  };
  // A pruned tree's root distances are parts of the whole tree's: its tips lie too far only
  // when the whole tree's do (or by a rounding of the last digit), so they are named only then.
  bool wholeTooFar = false;
  const auto check = [&](const PhyloTree& t, const std::string& where, bool whole) {
    const std::vector<double> s = rootDistances(t);
    std::vector<bool> zero(s.size());
    std::vector<bool> far(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      zero[i] = s[i] == 0.0;
      far[i] = !(s[i] <= kLargestRootDistance);
    }
    const std::string zeroTips = tipList(t, zero);
    if (!zeroTips.empty()) {
      add(atRoot, zeroTips + where);
    }
    const std::string farTips = tipList(t, far);
    if (!farTips.empty() && (whole || !wholeTooFar)) {
      add(tooFar, farTips + where);
      wholeTooFar = wholeTooFar || whole;
    }
  };
  check(tree, " of the phylogeny", true);
  for (std::size_t j = 0; j < subtrees.size(); ++j) {
    check(subtrees[j].tree,
          " of group " + design.labels[j] +
              " (measured from the group's most recent common ancestor)",
          false);
  }
  if (!atRoot.empty()) {
    throw InputError(std::string(kSection) +
                     ": the phylogenetic correlation of a tip at distance 0 from the root is "
                     "undefined (0/0), and these tips lie there: " +
                     atRoot + "; give them branch lengths above 0");
  }
  if (!tooFar.empty()) {
    throw InputError(std::string(kSection) +
                     ": the branch lengths are too large for the phylogenetic covariance to be "
                     "computed: two root distances must add up within the range of double "
                     "precision, and these tips lie further than about 9e307 from the root: " +
                     tooFar + "; rescale the branch lengths");
  }
}

// V = S·R·S of a tree with the given variances (tip order), row-major; only its lower triangle
// is written, which is what the dense factor reads.
std::vector<double> denseMatrix(const PhyloTree& tree, const std::vector<double>& v) {
  const std::size_t n = v.size();
  std::vector<double> matrix(n * n);
  [[maybe_unused]] const bool defined =
      writeCovarianceLower(tree, v.data(), matrix.data(), n).empty();
  assert(defined && "root distances were checked");
  return matrix;
}

// Operations of the between-groups fit on the dense route beyond the factor of its k × k
// matrix: L⁻¹ of the k × (m + 3) columns [y | 1 | r | X], their products and the m × m factor.
double designOperations(double k, double m) {
  return k * k * (m + 3.0) + k * (m + 3.0) * (m + 3.0) + (m + 3.0) * (m + 3.0) * (m + 3.0) / 3.0;
}

// Section B's covariances: of the whole (rounded) tree, of each pruned (rounded) tree, and, where
// the one-study groups are absorbed, of the whole tree cut down to the other groups' tips with
// its root in place (V restricted to their rows), all with the studies' sampling variances. A
// dense matrix that serves both τ² is factored again in its own buffer; a group's is built when
// it is asked for.
class PhylogeneticCovariances final : public CovarianceFactors {
 public:
  PhylogeneticCovariances(const PhyloTree& tree, const std::vector<PrunedTree>& subtrees,
                          const GroupDesign& design, const std::vector<double>& v,
                          const PhylogeneticOptions& options)
      : tree_(tree),
        subtrees_(subtrees),
        design_(design),
        v_(v),
        limits_(processLimits(options.forceDense, options.threads, options.memoryLimit)),
        wholePlan_(plan(tree, v.size(), true)) {
    std::size_t m = design.groupCount();
    std::size_t k = v.size();
    Route route = wholePlan_.route;
    std::vector<bool> keep;
    if (m >= options.absorbFromGroups && absorbing(keep)) {
      absorbs_ = true;
      m = severalGroups_;
      k = severalV_.size();
      if (k > 0) {
        severalTree_ = pruneKeepingRoot(tree_, keep);
        severalPlan_ = plan(severalTree_, k, wholePlan_.route == Route::kTreePass);
        route = severalPlan_.route;
      }
    }
    // X′V⁻¹X of the group indicators is m × m on every route but the diagonal one, held three
    // times at once (the products, their factor and the solve's copy); the dense route forms
    // the k × m indicator columns first.
    const double mm = static_cast<double>(m);
    const double kk = static_cast<double>(k);
    requireMemory(limits_,
                  3.0 * 8.0 * (mm + 3.0) * (mm + 3.0) +
                      (route == Route::kDense ? 8.0 * kk * (mm + 3.0) : 0.0),
                  "section B: the m × m product of the " + std::to_string(m) +
                      (absorbs_ ? " groups of several studies'" : " groups'") +
                      " indicator columns",
                  "give fewer groups (a group code shared by several studies)");
    // The small systems above the seam (X′V⁻¹X and its kin) take the whole matrix's count.
    useBlasThreads(wholePlan_.blasThreads);
  }

  bool absorbsSingleStudyGroups() const override { return absorbs_; }

  const FactoredCovariance& severalStudies(double tau2) override {
    assert(absorbs_ && !severalV_.empty() && "asked only for studies that are there");
    return factored(severalTree_, severalV_, severalPlan_, tau2, severalPass_, severalDense_);
  }

  const FactoredCovariance& whole(double tau2) override {
    return factored(tree_, v_, wholePlan_, tau2, wholePass_, wholeDense_);
  }

  const FactoredCovariance& group(std::size_t j, double tau2) override {
    group_.reset();
    const PhyloTree& tree = subtrees_[j].tree;
    std::vector<double> vj;
    vj.reserve(design_.members[j].size());
    for (std::size_t i : design_.members[j]) {
      vj.push_back(v_[i]);
    }
    const ComputePlan groupPlan = plan(tree, vj.size(), wholePlan_.route == Route::kTreePass);
    if (groupPlan.route == Route::kTreePass) {
      group_ = std::make_unique<TreeCovariance>(phylogeneticCovariance(tree, vj, tau2));
    } else {
      group_ =
          std::make_unique<DenseCovariance>(denseMatrix(tree, vj), tau2, groupPlan.blasThreads);
    }
    return *group_;
  }

 private:
  // On a (near-)ultrametric tree the tree pass gives the same figures in O(k) memory and time,
  // so it is open there; a group's pruned tree takes it only where the whole tree does.
  ComputePlan plan(const PhyloTree& tree, std::size_t rows, bool wholeTakesPass) const {
    ProblemSize size;
    size.rows = rows;
    size.treePassOpen = wholeTakesPass && suitsTreePass(tree);
    size.what = "section B";
    return computePlan(size, limits_);
  }

  // The covariance of `tree` on its planned route, the dense matrix built once for every τ².
  static const FactoredCovariance& factored(const PhyloTree& tree, const std::vector<double>& v,
                                            const ComputePlan& plan, double tau2,
                                            std::unique_ptr<TreeCovariance>& pass,
                                            std::unique_ptr<DenseCovariance>& dense) {
    if (plan.route == Route::kTreePass) {
      pass = std::make_unique<TreeCovariance>(phylogeneticCovariance(tree, v, tau2));
      return *pass;
    }
    if (dense) {
      dense->refactor(tau2);
    } else {
      dense = std::make_unique<DenseCovariance>(denseMatrix(tree, v), tau2, plan.blasThreads);
    }
    return *dense;
  }

  // Whether to absorb the one-study groups, with the studies of the others flagged in `keep`
  // and their variances (tip order is study order) taken: where there is such a group, always
  // on the tree pass (O(k) more), and on the dense route where a factor of the other rows'
  // matrix costs fewer operations than the m × m design.
  bool absorbing(std::vector<bool>& keep) {
    keep.assign(v_.size(), false);
    for (const std::vector<std::size_t>& members : design_.members) {
      if (members.size() > 1) {
        ++severalGroups_;
        for (std::size_t i : members) {
          keep[i] = true;
        }
      }
    }
    if (severalGroups_ == design_.groupCount()) {
      return false;
    }
    for (std::size_t i = 0; i < v_.size(); ++i) {
      if (keep[i]) {
        severalV_.push_back(v_[i]);
      }
    }
    if (wholePlan_.route == Route::kTreePass) {
      return true;
    }
    const double rows = static_cast<double>(severalV_.size());
    return rows * rows * rows / 3.0 + designOperations(rows, static_cast<double>(severalGroups_)) <
           designOperations(static_cast<double>(v_.size()),
                            static_cast<double>(design_.groupCount()));
  }

  const PhyloTree& tree_;
  const std::vector<PrunedTree>& subtrees_;
  const GroupDesign& design_;
  const std::vector<double>& v_;
  ComputeLimits limits_;
  ComputePlan wholePlan_;
  std::unique_ptr<TreeCovariance> wholePass_;
  std::unique_ptr<DenseCovariance> wholeDense_;
  std::unique_ptr<FactoredCovariance> group_;
  bool absorbs_ = false;
  std::size_t severalGroups_ = 0;
  std::vector<double> severalV_;
  PhyloTree severalTree_;
  ComputePlan severalPlan_;
  std::unique_ptr<TreeCovariance> severalPass_;
  std::unique_ptr<DenseCovariance> severalDense_;
};

}  // namespace

std::vector<PrunedTree> splitTreeByGroup(const PhyloTree& tree, const GroupDesign& design) {
  // Tips are chosen by position, not by name: for the tree's unique tip names this is the cut
  // by names, and no name (not even "node", which would find the root) can pick another node.
  return pruneToGroups(tree, design.members);
}

AnalysisResult phylogeneticMetaAnalysis(const std::vector<double>& y, const std::vector<double>& v,
                                        const std::vector<std::string>& codes,
                                        const PhyloTree& tree, const PhylogeneticOptions& options) {
  [[maybe_unused]] const std::size_t k = codes.size();
  assert(y.size() == k && v.size() == k && "parallel inputs");
  assert(static_cast<std::size_t>(tipCount(tree)) == k && "one study per tip");
  const GroupDesign design = makeGroupDesign(codes);

  // Pruned from the stored lengths (a merged branch is their sum), then rounded, as the whole.
  std::vector<PrunedTree> subtrees = splitTreeByGroup(tree, design);
  PhyloTree rounded = tree;
  roundBranchLengths(rounded);
  for (PrunedTree& subtree : subtrees) {
    roundBranchLengths(subtree.tree);
  }
  checkRootDistances(rounded, subtrees, design);
  std::vector<int> groupPolytomies;
  int polyLines = 0;
  for (const PrunedTree& subtree : subtrees) {
    groupPolytomies.push_back(polytomyCount(subtree.tree));
    polyLines += subtree.newRootIsPolytomy ? 1 : 0;
  }

  const std::vector<std::string> names = tipNames(tree);
  PhylogeneticCovariances factors(rounded, subtrees, design, v, options);
  AnalysisInput input;
  input.effects = &y;
  input.variances = &v;
  input.design = &design;
  input.names = &names;
  input.section = kSection;
  input.groupPolytomies = std::move(groupPolytomies);
  input.treePolytomies = polytomyCount(tree);
  AnalysisResult result = runAnalysis(factors, input);
  result.polyLines = polyLines;
  return result;
}

}  // namespace sylvara
