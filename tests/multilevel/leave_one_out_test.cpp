#include "multilevel/leave_one_out.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "multilevel/multilevel_analysis.h"
#include "phylogeny/group_subtrees.h"
#include "phylogeny/newick_reader.h"

namespace sylvara {
namespace {

// Tips first .. last − 1 as a balanced clade, branch lengths varying with the tip numbers.
std::string clade(std::size_t first, std::size_t last) {
  if (last - first == 1) {
    return "t" + std::to_string(first);
  }
  const std::size_t middle = (first + last) / 2;
  const auto length = [](std::size_t i) { return std::to_string(0.1 + 0.05 * (i % 7)); };
  return "(" + clade(first, middle) + ":" + length(first) + "," + clade(middle, last) + ":" +
         length(last) + ")";
}

// Enough effects that a refit takes average-information steps: tip t0 beside the rest at the
// root (leaving it out moves the root), the effects of each tip in nested studies of three.
struct Fixture {
  PhyloTree tree;
  MultilevelData data;
};

Fixture stepsFixture() {
  constexpr std::size_t kTips = 40;
  constexpr std::size_t kEach = 135;
  Fixture f;
  f.tree = parseNewickText("(t0:1.5," + clade(1, kTips) + ":0.4);", "t");
  std::mt19937 engine(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> variance(0.01, 0.1);
  std::vector<double> tipEffect(kTips);
  for (double& x : tipEffect) {
    x = 0.3 * normal(engine);
  }
  MultilevelData& d = f.data;
  d.groupLabels = {""};
  for (std::size_t s = 0; s < kTips; ++s) {
    for (std::size_t e = 0; e < kEach; ++e) {
      const double v = variance(engine);
      d.effects.push_back(0.2 + tipEffect[s] + 0.2 * normal(engine) +
                          std::sqrt(v) * normal(engine));
      d.structure.species.push_back(s);
      d.structure.study.push_back((s * kEach + e) / 3);
      d.structure.variances.push_back(v);
      d.group.push_back(0);
    }
  }
  d.structure.studyCount = kTips * kEach / 3;
  return f;
}

// The refit without species s on the tree pruned of it, as a fit of its own from the full
// fit's variances.
MultilevelResult prunedFit(const Fixture& f, std::size_t s, const MultilevelResult& full,
                           const MultilevelOptions& options) {
  std::vector<bool> keep(f.data.structure.species.back() + 1, true);
  keep[s] = false;
  MultilevelData without;
  without.groupLabels = f.data.groupLabels;
  std::vector<std::size_t> study(f.data.structure.studyCount, kNoStudy);
  for (std::size_t i = 0; i < f.data.effects.size(); ++i) {
    const std::size_t tip = f.data.structure.species[i];
    if (tip == s) {
      continue;
    }
    without.effects.push_back(f.data.effects[i]);
    without.structure.species.push_back(tip > s ? tip - 1 : tip);
    without.structure.variances.push_back(f.data.structure.variances[i]);
    std::size_t& code = study[f.data.structure.study[i]];
    if (code == kNoStudy) {
      code = without.structure.studyCount++;
    }
    without.structure.study.push_back(code);
    without.group.push_back(0);
  }
  MultilevelOptions refit = options;
  refit.phylogenyTest = false;
  refit.start = full.sigma2;
  refit.control.initialStep = 0.01;
  return multilevelMetaAnalysis(pruneToTips(f.tree, keep).tree, without, refit);
}

// The refits on the whole tree's family with the species' effects silent (t5, t22, t39) give
// what fits on the pruned trees give, as does the one whose pruned tree has a new root (t0).
TEST(LeaveOneOut, SpeciesRefitsOnTheWholeTreeEqualFitsOnPrunedTrees) {
  const Fixture f = stepsFixture();
  MultilevelOptions options;
  options.intervals = false;
  options.threads = 1;
  const MultilevelResult full = multilevelMetaAnalysis(f.tree, f.data, options);
  ASSERT_EQ(full.fitMethod, FitMethod::kAverageInformation);
  ASSERT_FALSE(full.dense || full.sparse);  // the tree's route, whose family a refit reuses
  LeaveOneOutRequest request;
  request.studies = false;
  request.threads = 3;
  const LeaveOneOut r = leaveOneOut(f.tree, f.data, full, options, {}, request);
  ASSERT_EQ(r.species.size(), 40u);
  for (std::size_t s : {0u, 5u, 22u, 39u}) {
    SCOPED_TRACE("t" + std::to_string(s));
    const MultilevelResult byHand = prunedFit(f, s, full, options);
    const LeftOut& row = r.species[s];
    ASSERT_TRUE(row.estimable);
    EXPECT_NEAR(row.estimate, byHand.coefficients.front().estimate,
                1e-8 * std::fabs(byHand.coefficients.front().estimate));
    EXPECT_NEAR(row.sigma2Phylogeny, byHand.sigma2[kPhylogenyLevel],
                1e-8 * byHand.sigma2[kPhylogenyLevel]);
    EXPECT_EQ(row.evaluations, byHand.iterations);
  }
}

}  // namespace
}  // namespace sylvara
