// GoogleMock before Newmat: Newmat's headers define a macro Throw that breaks GoogleMock's.
// clang-format off
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// clang-format on

#include "zudoz_arav/tree_covariance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/errors.h"
#include "meta/linear_algebra.h"
#include "meta/meta_analysis.h"
#include "phylogeny/covariance_matrix.h"
#include "phylogeny/newick_reader.h"
#include "phylogeny/study_data.h"
#include "phylogeny/tree_gls.h"
#include "phylogeny/tree_queries.h"
#include "phylogeny/ultrametric.h"
#include "zudoz_arav/model_comparison.h"
#include "zudoz_arav/phylogenetic_analysis.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;

struct Study {
  PhyloTree tree;
  std::vector<double> y;
  std::vector<double> v;
  std::vector<std::string> codes;
};

TreeNode internalRecord() {
  TreeNode node;
  node.isInternal = true;
  node.name = "node";
  return node;
}

// A random ultrametric tree of height `height`: nodes get random heights below their parent's,
// polytomies and single-child nodes included, tips at height 0. With `integerHeights` every
// length is a whole number, so the root distances are exactly equal after rounding; otherwise
// they are arbitrary reals and differ in the last digits that the rounding keeps.
Study randomStudy(std::mt19937& rng, int tips, int groups, bool integerHeights) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double height = 1000.0;
  Study s;
  struct Open {
    PhyloTree::position at;
    double height;
  };
  std::vector<Open> internal = {{s.tree.insert_before(s.tree.end(), internalRecord()), height}};
  int made = 0;
  auto below = [&](double top) {
    double h = top * unit(rng);
    return integerHeights ? std::floor(h) : h;
  };
  // Tips and internal nodes hang from random internal nodes; every internal node gets at least
  // one tip below it in the end, so none stays childless.
  while (made < tips) {
    Open parent = internal[rng() % internal.size()];
    if (unit(rng) < 0.3 && parent.height >= 2.0) {
      TreeNode node = internalRecord();
      double h = std::max(1.0, below(parent.height));
      node.branchLength = parent.height - h;
      internal.push_back({s.tree.add_child(parent.at, node), h});
    } else {
      TreeNode tip;
      tip.name = "sp" + std::to_string(made++);
      tip.branchLength = parent.height;
      s.tree.add_child(parent.at, tip);
    }
  }
  for (const Open& node : internal) {
    if (s.tree.first_child(node.at).is_null()) {
      TreeNode tip;
      tip.name = "sp" + std::to_string(made++);
      tip.branchLength = node.height;
      s.tree.add_child(node.at, tip);
    }
  }
  std::normal_distribution<double> effect(0.3, 0.3);
  std::uniform_real_distribution<double> variance(0.005, 0.1);
  for (int i = 0; i < made; ++i) {
    s.y.push_back(effect(rng));
    s.v.push_back(variance(rng));
    s.codes.push_back(std::to_string(1 + static_cast<int>(rng() % groups)));
  }
  return s;
}

// The dense route as section B builds it: V from the whole tree and V_j from each pruned tree.
std::unique_ptr<DenseCovariance> denseRoute(const Study& s, const std::vector<PrunedTree>& subtrees,
                                            const GroupDesign& design) {
  const std::size_t k = s.v.size();
  std::vector<double> whole(k * k);
  writeCovarianceLower(s.tree, s.v.data(), whole.data(), k);
  std::vector<std::vector<double>> blocks;
  for (std::size_t j = 0; j < subtrees.size(); ++j) {
    std::vector<double> vj;
    for (std::size_t i : design.members[j]) {
      vj.push_back(s.v[i]);
    }
    const std::size_t n = vj.size();
    blocks.emplace_back(n * n);
    writeCovarianceLower(subtrees[j].tree, vj.data(), blocks.back().data(), n);
  }
  return std::make_unique<DenseCovariance>(std::move(whole), std::move(blocks), tipNames(s.tree),
                                           "section B");
}

void expectRelative(double dense, double linear, const char* what) {
  EXPECT_NEAR(linear, dense, 1e-9 * std::max(std::fabs(dense), 1e-300)) << what;
}

void expectTest(const ChiSquareTest& dense, const ChiSquareTest& linear, const char* what) {
  expectRelative(dense.q, linear.q, what);
  EXPECT_EQ(dense.df, linear.df) << what;
  ASSERT_EQ(dense.p.has_value(), linear.p.has_value()) << what;
  if (dense.p) {
    expectRelative(*dense.p, *linear.p, what);
  }
}

void expectRow(const PooledRow& dense, const PooledRow& linear) {
  EXPECT_EQ(dense.label, linear.label);
  EXPECT_EQ(dense.count, linear.count);
  expectRelative(dense.estimate.mean, linear.estimate.mean, "mean");
  expectRelative(dense.estimate.variance, linear.estimate.variance, "variance");
  expectRelative(dense.estimate.zSquared, linear.estimate.zSquared, "z²");
  expectTest(dense.zTest, linear.zTest, "z test");
}

void expectSameResult(const AnalysisResult& d, const AnalysisResult& l) {
  expectTest(d.between, l.between, "between");
  expectTest(d.within, l.within, "within");
  ASSERT_TRUE(d.withinAdjusted && l.withinAdjusted);
  expectTest(*d.withinAdjusted, *l.withinAdjusted, "within adjusted");
  expectRelative(d.total, l.total, "total");
  expectTest(d.betweenRandom, l.betweenRandom, "between random");
  EXPECT_EQ(d.tau2, l.tau2);
  ASSERT_EQ(d.groups.size(), l.groups.size());
  for (std::size_t j = 0; j < d.groups.size(); ++j) {
    SCOPED_TRACE(d.groups[j].label);
    expectTest(d.groups[j].test, l.groups[j].test, "group");
    ASSERT_EQ(d.groups[j].adjusted.has_value(), l.groups[j].adjusted.has_value());
    if (d.groups[j].adjusted) {
      expectTest(*d.groups[j].adjusted, *l.groups[j].adjusted, "group adjusted");
    }
    expectRow(d.fixedGroups[j], l.fixedGroups[j]);
    expectRow(d.randomGroups[j], l.randomGroups[j]);
  }
  expectRow(d.fixedAll, l.fixedAll);
  expectRow(d.randomAll, l.randomAll);
  expectRelative(d.summary.qFixed, l.summary.qFixed, "qFixed");
  expectRelative(d.summary.qRandom, l.summary.qRandom, "qRandom");
  expectRelative(d.summary.logLikFixed, l.summary.logLikFixed, "logLikFixed");
  expectRelative(d.summary.logLikRandom, l.summary.logLikRandom, "logLikRandom");
}

TEST(TreeCovariance, GivesTheDenseRoutesFiguresOnRandomUltrametricTrees) {
  std::mt19937 rng(4242);
  int groupsOnTreePass = 0;
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    Study s = randomStudy(rng, 150 + static_cast<int>(rng() % 250), 2 + trial % 5, trial % 2 == 0);
    ASSERT_TRUE(suitsTreePass(s.tree));
    const GroupDesign design = makeGroupDesign(s.codes);
    const std::vector<PrunedTree> subtrees = splitTreeByGroup(s.tree, design);
    std::vector<int> polytomies;
    for (const PrunedTree& t : subtrees) {
      polytomies.push_back(polytomyCount(t.tree));
    }
    const int p = polytomyCount(s.tree);
    auto dense = denseRoute(s, subtrees, design);
    TreeCovariance linear(s.tree, subtrees, design, s.v, tipNames(s.tree), "section B");
    for (std::size_t j = 0; j < subtrees.size(); ++j) {
      groupsOnTreePass += linear.groupUsesTreePass(j) ? 1 : 0;
    }
    const AnalysisResult d = runAnalysis(*dense, s.y, s.v, design, polytomies, p);
    const AnalysisResult l = runAnalysis(linear, s.y, s.v, design, polytomies, p);
    expectSameResult(d, l);
    // Section C from the two summaries.
    DiagonalCovariance diagonal(s.v, tipNames(s.tree), "section A");
    const AnalysisResult a = runAnalysis(diagonal, s.y, s.v, design);
    const ModelComparison cd = compareModels(a.summary, d.summary);
    const ModelComparison cl = compareModels(a.summary, l.summary);
    expectRelative(cd.phylogenetic.aicFixed, cl.phylogenetic.aicFixed, "AIC fixed");
    expectRelative(cd.phylogenetic.aicRandom, cl.phylogenetic.aicRandom, "AIC random");
    expectRelative(cd.phylogenetic.devianceFixed, cl.phylogenetic.devianceFixed, "deviance");
    expectRelative(cd.phylogenetic.devianceRandom, cl.phylogenetic.devianceRandom, "deviance*");
  }
  EXPECT_GT(groupsOnTreePass, 20);
}

TEST(TreeCovariance, NamesTheStudyTheDenseRouteNames) {
  // b and c are sisters on zero-length branches: V is singular at c in both routes; with τ²
  // added V* is not.
  Study s;
  s.tree.insert_before(s.tree.end(), internalRecord());
  auto root = s.tree.begin();
  TreeNode a;
  a.name = "a";
  a.branchLength = 2;
  s.tree.add_child(root, a);
  TreeNode inner = internalRecord();
  inner.branchLength = 2;
  auto pair = s.tree.add_child(root, inner);
  for (const char* name : {"b", "c"}) {
    TreeNode tip;
    tip.name = name;
    s.tree.add_child(pair, tip);
  }
  TreeNode d;
  d.name = "d";
  d.branchLength = 2;
  s.tree.add_child(root, d);
  s.y = {0.1, 0.4, 0.2, 0.3};
  s.v = {0.02, 0.03, 0.04, 0.05};
  s.codes = {"1", "1", "1", "1"};
  const GroupDesign design = makeGroupDesign(s.codes);
  const std::vector<PrunedTree> subtrees = splitTreeByGroup(s.tree, design);
  auto dense = denseRoute(s, subtrees, design);
  TreeCovariance linear(s.tree, subtrees, design, s.v, tipNames(s.tree), "section B");
  std::string denseMessage;
  std::string linearMessage;
  try {
    dense->wholeSample(s.y, design, 0.0);
  } catch (const NumericalError& e) {
    denseMessage = e.what();
  }
  try {
    linear.wholeSample(s.y, design, 0.0);
  } catch (const NumericalError& e) {
    linearMessage = e.what();
  }
  EXPECT_THAT(linearMessage, HasSubstr("(section B, all studies) is singular or not positive "
                                       "definite at study 3 (c), which is perfectly correlated "
                                       "with study 2 (b)"));
  EXPECT_EQ(linearMessage, denseMessage);
  EXPECT_NO_THROW(linear.wholeSample(s.y, design, 0.01));
}

NEWMAT::ColumnVector toColumnVector(const std::vector<double>& values) {
  NEWMAT::ColumnVector column = filledColumn(values.size(), 0.0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    column(static_cast<int>(i) + 1) = values[i];
  }
  return column;
}

// Bitwise equality of every figure: the same route ran.
void expectIdentical(const AnalysisResult& a, const AnalysisResult& b) {
  EXPECT_EQ(a.within.q, b.within.q);
  EXPECT_EQ(a.total, b.total);
  EXPECT_EQ(a.betweenRandom.q, b.betweenRandom.q);
  EXPECT_EQ(a.fixedAll.estimate.mean, b.fixedAll.estimate.mean);
  EXPECT_EQ(a.randomAll.estimate.variance, b.randomAll.estimate.variance);
  EXPECT_EQ(a.summary.logLikFixed, b.summary.logLikFixed);
  EXPECT_EQ(a.summary.logLikRandom, b.summary.logLikRandom);
  ASSERT_EQ(a.groups.size(), b.groups.size());
  for (std::size_t j = 0; j < a.groups.size(); ++j) {
    EXPECT_EQ(a.groups[j].test.q, b.groups[j].test.q);
    EXPECT_EQ(a.randomGroups[j].estimate.mean, b.randomGroups[j].estimate.mean);
  }
}

TEST(TreeCovariance, SectionBTakesTheTreePassOnlyWithinTheSpread) {
  std::mt19937 rng(77);
  Study s = randomStudy(rng, 300, 3, true);
  const NEWMAT::ColumnVector y = toColumnVector(s.y);
  const NEWMAT::ColumnVector v = toColumnVector(s.v);
  // Lengthen one tip so that the relative spread of root distances is `spread`: h·(1 + 2·spread)
  // against h.
  for (double spread : {0.5e-5, 2e-5}) {
    SCOPED_TRACE(spread);
    PhyloTree tree = s.tree;
    for (auto it = tree.begin(); it != tree.end(); ++it) {
      if (!it->isInternal) {
        it->branchLength += 1000.0 * 2 * spread / (1 - spread);
        break;
      }
    }
    ASSERT_EQ(suitsTreePass(tree), spread < 1e-5);
    const AnalysisResult dense = phylogeneticMetaAnalysis(y, v, s.codes, tree, {true});
    const AnalysisResult chosen = phylogeneticMetaAnalysis(y, v, s.codes, tree, {false});
    if (spread < 1e-5) {
      expectSameResult(dense, chosen);
    } else {
      expectIdentical(dense, chosen);
    }
  }
}

TEST(TreeCovariance, BothRoutesKeepQWhenOneWeightDwarfsTheRest) {
  // Regression: Q from moments cancelled catastrophically once one weight passed the others by
  // ~1e14. With Anas_acuta's variance 1e-20 the example printed a within-groups Q of 4096.00
  // (tree pass) and -4096.00 (dense); with 1e-300 both printed nonsense; an effect of 1e150
  // stopped the tree pass with a singular design matrix. Figures from
  // tests/oracle/extreme_weights_oracle.py examples/tree.txt examples/data.txt Anas_acuta=V
  // (or Anas_acuta@EFFECT), 500 digits.
  struct Case {
    const char* what;
    double effect;
    double variance;
    double total;
    double within;
    double group1;
    double logLik;
  };
  const Case kCases[] = {
      {"variance 1e-20", 0.17, 1e-20, 90.219791795072532, 74.442602757677688, 8.6232502451422921,
       17.971305131735529},
      {"variance 1e-300", 0.17, 1e-300, 90.219791775961343, 74.442602753495374, 8.6232502419669209,
       340.33321815302022},
      {"effect 1e150", 1e150, 0.034, 1.6923852091792965e+302, 1.6439972261002217e+302,
       6.0357879844264533e+301, -6917.4097300234520},
  };
  const std::string examples = std::string(SYLVARA_SOURCE_DIR) + "/examples/";
  PhyloTree tree = readNewick(examples + "tree.txt");
  if (isUltrametric(tree)) {
    tree = makeUltrametric(tree);
  }
  std::vector<std::string> names;
  std::vector<double> effects;
  std::vector<double> variances;
  std::vector<std::int32_t> codes;
  std::ifstream in(examples + "data.txt");
  std::string name;
  double effect = 0.0;
  double variance = 0.0;
  std::int32_t code = 0;
  while (in >> name >> effect >> variance >> code) {
    names.push_back(name);
    effects.push_back(effect);
    variances.push_back(variance);
    codes.push_back(code);
  }
  ASSERT_EQ(names.size(), 20u);
  ASSERT_EQ(names[1], "Anas_acuta");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    effects[1] = c.effect;
    variances[1] = c.variance;
    PhyloTree t = tree;
    attachStudyData(t, names, effects, codes, variances, "data.txt");
    const NEWMAT::ColumnVector y = tipEffectSizes(t);
    const NEWMAT::ColumnVector v = tipVariances(t);
    const std::vector<std::string> labels = tipGroupLabels(t);
    ASSERT_TRUE(suitsTreePass(t));
    const AnalysisResult linear = phylogeneticMetaAnalysis(y, v, labels, t, {false});
    const AnalysisResult dense = phylogeneticMetaAnalysis(y, v, labels, t, {true});
    for (const AnalysisResult* r : {&linear, &dense}) {
      SCOPED_TRACE(r == &linear ? "tree pass" : "dense");
      EXPECT_NEAR(r->total, c.total, 1e-9 * c.total);
      EXPECT_NEAR(r->within.q, c.within, 1e-9 * c.within);
      EXPECT_NEAR(r->groups[0].test.q, c.group1, 1e-9 * c.group1);
      EXPECT_NEAR(r->summary.logLikFixed, c.logLik, 1e-9 * std::fabs(c.logLik));
    }
    expectSameResult(dense, linear);
  }
}

}  // namespace
}  // namespace sylvara
