/*
 * Checks that the tree-based covariance route and the dense-matrix route produce the same figures,
 * the same errors and the same choice of route. The analysis tests build a study, run it through
 * sectionB once per route, and compare the two results with expectSameResult or expectIdentical.
 * The lower-level tests skip the analysis: sharedPaths and sectionBCovariance write out the
 * covariance entry by entry as the reference for phylogeneticCovariance. In all of them row i of
 * every vector belongs to the i-th tip in pre-order. The random engines have fixed seeds and are
 * passed by reference, so adding or moving one draw changes every later tree in that test.
 */
#include "zudoz_arav/tree_covariance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/errors.h"
#include "meta/dense_covariance.h"
#include "meta/traditional_analysis.h"
#include "phylogeny/covariance_matrix.h"
#include "phylogeny/newick_reader.h"
#include "phylogeny/study_data.h"
#include "phylogeny/tree_gls.h"
#include "phylogeny/tree_queries.h"
#include "phylogeny/ultrametric.h"
#include "tests/meta/dense_reference.h"
#include "zudoz_arav/model_comparison.h"
#include "zudoz_arav/phylogenetic_analysis.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;

// One analysis input. Entry i of y, v and codes describes the i-th tip of tree in pre-order, so
// the three vectors must be as long as the number of tips.
struct Study {
  PhyloTree tree;
  std::vector<double> y;
  std::vector<double> v;
  std::vector<std::string> codes;
};

// The isInternal flag, not the absence of children, is what the loops here use to tell internal
// nodes from tips, so each inner node has to start from this record.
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
  // An internal node with its height above the tips. The stored position stays valid while the
  // tree grows, because adding children links new nodes and never moves existing ones.
  struct Open {
    PhyloTree::position at;
    double height;
  };
  // Inserting before end() of an empty tree creates the root, which is the only node ever placed
  // at the top level.
  std::vector<Open> internal = {{s.tree.insert_before(s.tree.end(), internalRecord()), height}};
  int made = 0;
  auto below = [&](double top) {
    double h = top * unit(rng);
    return integerHeights ? std::floor(h) : h;
  };
  // Tips and internal nodes hang from random internal nodes; every internal node gets at least
  // one tip below it in the end, so none stays childless.
  while (made < tips) {
    // Parents are drawn with replacement, so a node may collect many children (a polytomy) or just
    // one.
    Open parent = internal[rng() % internal.size()];
    // A parent at height 2 or more leaves room for a child at height 1 or more with a positive
    // branch above it. From height 1000 a draw of 0.25 gives h = 250 and a branch of 750; a tip
    // hung there gets length 250, so its root distance is again 1000.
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
  // This sweep can push the tip count above `tips`, which is why the data loop below runs to
  // `made` instead.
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
    // Labels run from "1" to the number of groups. They are drawn independently, so a small study
    // may miss a group altogether.
    s.codes.push_back(std::to_string(1 + static_cast<int>(rng() % groups)));
  }
  return s;
}

// With dense false the analysis is free to choose its route from the tree; it is not forced onto
// the tree pass. Tests that depend on the tree pass therefore assert suitsTreePass first.
AnalysisResult sectionB(const Study& s, const PhyloTree& tree, bool dense) {
  PhylogeneticOptions options;
  options.forceDense = dense;
  return phylogeneticMetaAnalysis(s.y, s.v, s.codes, tree, options);
}

// The tolerance scales with the dense figure. The 1e-300 floor only keeps it above zero, so a
// dense figure of 0 still demands practically 0 from the other route.
void expectRelative(double dense, double linear, const char* what) {
  EXPECT_NEAR(linear, dense, 1e-9 * std::max(std::fabs(dense), 1e-300)) << what;
}

void expectTest(const ChiSquareTest& dense, const ChiSquareTest& linear, const char* what) {
  expectRelative(dense.q, linear.q, what);
  EXPECT_EQ(dense.df, linear.df) << what;
  // A fatal assertion returns from this helper only, which is enough to protect the dereferences
  // below; the calling test carries on.
  ASSERT_EQ(dense.p.has_value(), linear.p.has_value()) << what;
  if (dense.p) {
    // Far in the tail p ≈ e^(−Q/2)·…, so a relative difference ε in Q becomes about ε·Q/2 in p.
    EXPECT_NEAR(*linear.p, *dense.p, 1e-9 * std::max(1.0, dense.q) * *dense.p) << what;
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
  // Unlike the other figures, tau2 must match to the last bit between the routes.
  EXPECT_EQ(d.tau2, l.tau2);
  // The loop indexes the fixed and random rows with the same j, so it relies on those vectors
  // running parallel to groups.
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

// Even trials use whole-number heights and odd trials arbitrary reals, so both exactly equal and
// nearly equal root distances are covered. Each tree asks for 150 to 399 tips and 2 to 6 groups.
TEST(TreeCovariance, GivesTheDenseRoutesFiguresOnRandomUltrametricTrees) {
  std::mt19937 rng(4242);
  int groupsOnTreePass = 0;
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    Study s = randomStudy(rng, 150 + static_cast<int>(rng() % 250), 2 + trial % 5, trial % 2 == 0);
    ASSERT_TRUE(suitsTreePass(s.tree));
    // Being suitable as a whole tree does not show which route the single groups can take, so each
    // group's pruned tree is rounded and tested by itself, and the suitable ones are counted.
    for (PrunedTree& t : splitTreeByGroup(s.tree, makeGroupDesign(s.codes))) {
      roundBranchLengths(t.tree);
      groupsOnTreePass += suitsTreePass(t.tree) ? 1 : 0;
    }
    const AnalysisResult d = sectionB(s, s.tree, true);
    const AnalysisResult l = sectionB(s, s.tree, false);
    expectSameResult(d, l);
    // Section C from the two summaries.
    const AnalysisResult a = traditionalMetaAnalysis(s.y, s.v, s.codes);
    // Both comparisons use the same traditional summary, so a difference between cd and cl can
    // only come from the two section B summaries.
    const ModelComparison cd = compareModels(a.summary, d.summary);
    const ModelComparison cl = compareModels(a.summary, l.summary);
    expectRelative(cd.phylogenetic.aicFixed, cl.phylogenetic.aicFixed, "AIC fixed");
    expectRelative(cd.phylogenetic.aicRandom, cl.phylogenetic.aicRandom, "AIC random");
    expectRelative(cd.phylogenetic.devianceFixed, cl.phylogenetic.devianceFixed, "deviance");
    expectRelative(cd.phylogenetic.devianceRandom, cl.phylogenetic.devianceRandom, "deviance*");
  }
  // The twelve trials ask for 45 groups in total (2+3+4+5+6, twice, then 2+3). Requiring more than
  // 20 suitable ones keeps the group comparisons from passing merely because both sides ran dense.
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
  // The pair is added between a and d, so the tips in pre-order are a, b, c, d and the sisters
  // occupy rows 1 and 2.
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
  // Index 0 holds the tree pass message and index 1 the dense one. An entry stays empty if its run
  // does not throw.
  std::string messages[2];
  for (bool dense : {false, true}) {
    try {
      sectionB(s, s.tree, dense);
      ADD_FAILURE() << "no error";
    } catch (const NumericalError& e) {
      messages[dense ? 1 : 0] = e.what();
    }
  }
  EXPECT_THAT(messages[0], HasSubstr("(section B, all studies) is singular or not positive "
                                     "definite at study 3 (c), which is perfectly correlated "
                                     "with study 2 (b) (correlation 1)"));
  EXPECT_EQ(messages[0], messages[1]);
  // The covariance reports zero-based rows, so row 2 against row 1 is the pair that the message
  // above calls study 3 and study 2. Both the determinant and the solve must name it.
  try {
    phylogeneticCovariance(s.tree, s.v, 0.0).logDeterminant();
    ADD_FAILURE() << "no error";
  } catch (const SingularCovariance& e) {
    EXPECT_EQ(e.row(), 2u);
    EXPECT_EQ(e.otherRow(), 1u);
  }
  try {
    phylogeneticCovariance(s.tree, s.v, 0.0).solve(std::vector<double>(4, 1.0), 1);
    ADD_FAILURE() << "no error";
  } catch (const SingularCovariance& e) {
    EXPECT_EQ(e.row(), 2u);
    EXPECT_EQ(e.otherRow(), 1u);
  }
  // For b and c the off-diagonal entry squared is 0.03·0.04 = 0.0012. Without τ² the 2×2
  // determinant is 0.0012 − 0.0012 = 0; with 0.01 on the diagonal it is 0.04·0.05 − 0.0012 =
  // 0.0008, so the logarithm exists.
  EXPECT_TRUE(std::isfinite(phylogeneticCovariance(s.tree, s.v, 0.01).logDeterminant()));
}

// Bitwise equality of every figure: the same route ran.
void expectIdentical(const AnalysisResult& a, const AnalysisResult& b) {
  // A NaN fails these checks even when both results hold one, since NaN never equals itself.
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
  // Whole-number heights make all root distances exactly equal at first, so the spread comes only
  // from the tip lengthened below.
  Study s = randomStudy(rng, 300, 3, true);
  // Lengthen one tip so that the relative spread of root distances is `spread`: h·(1 + 2·spread)
  // against h.
  for (double spread : {0.5e-5, 2e-5}) {
    SCOPED_TRACE(spread);
    // A fresh copy per spread keeps the second lengthening from adding to the first.
    PhyloTree tree = s.tree;
    for (auto it = tree.begin(); it != tree.end(); ++it) {
      if (!it->isInternal) {
        // The spread is (max − min)/(max + min). With h = 1000 and spread 2e-5 the added length is
        // about 0.0400008, and 0.0400008/2000.0400008 = 2e-5; dividing by 1 − spread makes this
        // exact rather than approximate.
        it->branchLength += 1000.0 * 2 * spread / (1 - spread);
        // Only the first tip may grow: lengthening every tip equally would leave the spread at
        // zero.
        break;
      }
    }
    ASSERT_EQ(suitsTreePass(tree), spread < 1e-5);
    const AnalysisResult dense = sectionB(s, tree, true);
    const AnalysisResult chosen = sectionB(s, tree, false);
    if (spread < 1e-5) {
      expectSameResult(dense, chosen);
    } else {
      // Beyond the limit the unforced run must have taken the dense route itself, so nothing short
      // of identical figures is accepted.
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
    // The effect and variance replace those of the second data row. The remaining fields are the
    // expected figures, with group1 the Q of groups[0] and logLik the fixed-effects
    // log-likelihood.
    const char* what;
    double effect;
    double variance;
    double total;
    double within;
    double group1;
    double logLik;
  };
  // The first two cases have almost the same Q values, yet the log-likelihood rises by about
  // 322.36. That is 140·ln 10, the −½·ln(variance) share of a variance smaller by a factor of
  // 1e280.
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
  // Reading stops at the end of the file or at the first row that does not parse. A file that
  // failed to open gives no rows, so the size check below catches that as well as a truncated
  // read.
  while (in >> name >> effect >> variance >> code) {
    names.push_back(name);
    effects.push_back(effect);
    variances.push_back(variance);
    codes.push_back(code);
  }
  ASSERT_EQ(names.size(), 20u);
  // The cases overwrite index 1 blindly, so the order of the data file matters here.
  ASSERT_EQ(names[1], "Anas_acuta");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    effects[1] = c.effect;
    variances[1] = c.variance;
    // Each case annotates its own copy of the tree, and the study vectors are then read back from
    // that copy, which puts them in tip order rather than file order.
    PhyloTree t = tree;
    attachStudyData(t, names, effects, codes, variances, "data.txt");
    Study st;
    st.y = tipEffectSizes(t);
    st.v = tipVariances(t);
    st.codes = tipGroupLabels(t);
    ASSERT_TRUE(suitsTreePass(t));
    const AnalysisResult linear = sectionB(st, t, false);
    const AnalysisResult dense = sectionB(st, t, true);
    for (const AnalysisResult* r : {&linear, &dense}) {
      SCOPED_TRACE(r == &linear ? "tree pass" : "dense");
      EXPECT_NEAR(r->total, c.total, 1e-9 * c.total);
      EXPECT_NEAR(r->within.q, c.within, 1e-9 * c.within);
      EXPECT_NEAR(r->groups[0].test.q, c.group1, 1e-9 * c.group1);
      // The log-likelihood can be negative, as in the third case, and a negative tolerance would
      // reject every value, hence the absolute value.
      EXPECT_NEAR(r->summary.logLikFixed, c.logLik, 1e-9 * std::fabs(c.logLik));
    }
    expectSameResult(dense, linear);
  }
}

// M(i, j), the root distance of the deepest common ancestor of tips i and j, by walking up.
std::vector<double> sharedPaths(const PhyloTree& tree) {
  // The pre-order position of a tip in this list becomes its row and column in M.
  std::vector<PhyloTree::const_position> tips;
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    if (!it->isInternal) {
      tips.push_back(it);
    }
  }
  const auto distance = [&](PhyloTree::const_position node) {
    double d = 0.0;
    // The climb stops at the root, so a branch length stored on the root itself is not counted.
    for (; !tree.parent(node).is_null(); node = tree.parent(node)) {
      d += node->branchLength;
    }
    return d;
  };
  const std::size_t k = tips.size();
  std::vector<double> m(k * k);
  for (std::size_t i = 0; i < k; ++i) {
    // The chain starts with the tip itself, which makes M(i, i) the tip's full root distance.
    std::vector<PhyloTree::const_position> up;
    for (auto node = tips[i]; !node.is_null(); node = tree.parent(node)) {
      up.push_back(node);
    }
    for (std::size_t j = 0; j < k; ++j) {
      // Climbing from tip j meets the deepest common node first, and the root ends every chain, so
      // a match is always found. For ((a:1,b:1):2,c:3) this gives M(a, b) = 2, M(a, c) = 0 and
      // M(a, a) = 3.
      for (auto node = tips[j]; !node.is_null(); node = tree.parent(node)) {
        if (std::find(up.begin(), up.end(), node) != up.end()) {
          m[i * k + j] = distance(node);
          break;
        }
      }
    }
  }
  return m;
}

// V* = τ²I + S·R·S with R(i, j) = M(i, j)/mean(M(i, i), M(j, j)), geometric or arithmetic.
std::vector<double> sectionBCovariance(const PhyloTree& tree, const std::vector<double>& v,
                                       double tau2, bool geometric) {
  const std::vector<double> m = sharedPaths(tree);
  const std::size_t k = v.size();
  std::vector<double> c(k * k);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      const double si = m[i * k + i];
      const double sj = m[j * k + j];
      // Root distances of 2 and 8 give 4 geometrically and 5 arithmetically; equal distances give
      // the same mean either way. The distances must be positive, because the mean is a divisor.
      const double mean = geometric ? std::sqrt(si * sj) : (si + sj) / 2;
      c[i * k + j] = std::sqrt(v[i]) * (m[i * k + j] / mean) * std::sqrt(v[j]);
    }
    // On the diagonal R is 1, so the entry is v[i] and becomes v[i] + τ² here. The off-diagonal
    // entries stay free of τ².
    c[i * k + i] += tau2;
  }
  return c;
}

// Columns y, 1 and a covariate, column-major.
std::vector<double> someColumns(std::size_t k, std::mt19937& rng) {
  std::normal_distribution<double> normal(0.0, 1.0);
  // Column c occupies entries c·k to c·k + k − 1. For k = 4 the covariate column reads 0, 1, 2, 0.
  std::vector<double> z(3 * k);
  for (std::size_t i = 0; i < k; ++i) {
    z[i] = normal(rng);
    z[k + i] = 1.0;
    z[2 * k + i] = static_cast<double>(i % 3);
  }
  return z;
}

void expectNearProducts(const std::vector<double>& actual, const std::vector<double>& expected,
                        double relative) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Entries below 1 in size get an absolute tolerance, larger ones a relative one. This is
    // looser for small values than expectRelative, so that entries left small by cancellation do
    // not fail on rounding.
    EXPECT_NEAR(actual[i], expected[i], relative * std::max(1.0, std::fabs(expected[i])))
        << "entry " << i;
  }
}

// Here phylogeneticCovariance is called directly, without asking suitsTreePass, since its
// geometric form is expected to hold for unequal root distances too. Every third trial keeps the
// ultrametric tree, and even trials use τ² = 0.
TEST(PhylogeneticCovariance, MatchesTheDenseGeometricFormOnAnyTree) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    Study s = randomStudy(rng, 5 + static_cast<int>(rng() % 40), 3, trial % 2 == 0);
    // Tips lengthened at random, so that the tree is not ultrametric.
    for (auto it = s.tree.begin(); it != s.tree.end(); ++it) {
      if (!it->isInternal && trial % 3 != 0) {
        it->branchLength += 300.0 * unit(rng);
      }
    }
    const double tau2 = trial % 2 == 0 ? 0.0 : 0.2 * unit(rng);
    const std::size_t k = s.v.size();
    const TreeCovariance pass = phylogeneticCovariance(s.tree, s.v, tau2);
    const std::vector<double> z = someColumns(k, rng);
    const testing_support::DenseReference dense =
        testing_support::denseReference(sectionBCovariance(s.tree, s.v, tau2, true), z, 3);
    expectNearProducts(pass.crossProducts(z, 3), dense.product, 1e-9);
    EXPECT_NEAR(pass.logDeterminant(), dense.logDeterminant,
                1e-9 * std::max(1.0, std::fabs(dense.logDeterminant)));
    EXPECT_EQ(pass.size(), k);
    // The solve is compared with DenseCovariance on the same explicit matrix, while the products
    // and the determinant above are checked against the separate test reference.
    const std::vector<double> solved =
        DenseCovariance(sectionBCovariance(s.tree, s.v, tau2, true)).solve(z, 3);
    expectNearProducts(pass.solve(z, 3), solved, 1e-9);
  }
}

TEST(PhylogeneticCovariance, AgreesWithTheArithmeticMeanFormWithinTheSpread) {
  // Root distances 2 and 2.00004 (spread 1e-5): the two forms of R differ by 1.25e-11 relative.
  const PhyloTree tree = parseNewickText("(((a:1,b:1.00004):0.5,c:1.5):0.5,(d:1,e:1):1);", "t");
  // Tip b lies at 1.00004 + 0.5 + 0.5 = 2.00004 and the others at 2, so the spread is
  // 0.00004/4.00004, just under 1e-5.
  ASSERT_TRUE(suitsTreePass(tree));
  const std::vector<double> v = {0.04, 0.09, 0.01, 0.02, 0.05};
  // Two columns of five entries: the effects, then the ones of the intercept.
  const std::vector<double> z = {0.3, -0.1, 0.5, 0.2, 0.8, 1, 1, 1, 1, 1};
  for (double tau2 : {0.0, 0.03}) {
    SCOPED_TRACE(tau2);
    const TreeCovariance pass = phylogeneticCovariance(tree, v, tau2);
    const testing_support::DenseReference dense =
        testing_support::denseReference(sectionBCovariance(tree, v, tau2, false), z, 2);
    const std::vector<double> product = pass.crossProducts(z, 2);
    for (std::size_t i = 0; i < dense.product.size(); ++i) {
      // There is no absolute floor here, so an expected entry of zero would demand exact equality.
      EXPECT_NEAR(product[i], dense.product[i], 1e-10 * std::fabs(dense.product[i]));
    }
    EXPECT_NEAR(pass.logDeterminant(), dense.logDeterminant,
                1e-10 * std::fabs(dense.logDeterminant));
  }
}

TEST(TreeCovariance, DesignProductsEqualTheIndicatorColumns) {
  // The pass carries the groups sparsely, each tip's entry weighted like its other columns;
  // the products are those of the dense indicator columns that the seam's default forms, to the
  // last bit but for the groups' own block, which is summed in another order.
  std::mt19937 rng(8);
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE(trial);
    const Study s = randomStudy(rng, 30 + static_cast<int>(rng() % 100), 2 + trial, false);
    const GroupDesign design = makeGroupDesign(s.codes);
    const TreeCovariance pass = phylogeneticCovariance(s.tree, s.v, 0.05 * trial);
    const std::vector<double> z = someColumns(s.v.size(), rng);
    const DesignProducts sparse = pass.designProducts(z, 3, design.groupOf, design.groupCount());
    // The qualified name calls the base class version on the same object and bypasses the
    // override, so both results come from one factorization.
    const DesignProducts dense =
        pass.FactoredCovariance::designProducts(z, 3, design.groupOf, design.groupCount());
    // Tips of different groups share branches, so products between groups need not vanish and the
    // groups block must be treated as full.
    EXPECT_FALSE(sparse.groupsDiagonal);
    EXPECT_EQ(sparse.columns, dense.columns);
    EXPECT_EQ(sparse.mixed, dense.mixed);
    ASSERT_EQ(sparse.groups.size(), dense.groups.size());
    for (std::size_t i = 0; i < dense.groups.size(); ++i) {
      // The added 1e-300 gives entries that are exactly zero a positive tolerance.
      EXPECT_NEAR(sparse.groups[i], dense.groups[i], 1e-12 * std::fabs(dense.groups[i]) + 1e-300);
    }
  }
}

}  // namespace
}  // namespace sylvara
