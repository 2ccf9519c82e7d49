#include "zudoz_arav/phylogenetic_analysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "meta/traditional_analysis.h"
#include "phylogeny/newick_reader.h"
#include "phylogeny/study_data.h"
#include "phylogeny/tree_queries.h"
#include "zudoz_arav/model_comparison.h"

namespace sylvara {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// A tree with its studies attached, and the tip-order vectors both analyses take.
struct Study {
  PhyloTree tree;
  std::vector<double> y;
  std::vector<double> v;
  std::vector<std::string> codes;
  std::vector<std::string> names;
};

Study attach(PhyloTree tree, const std::vector<std::string>& names,
             const std::vector<double>& effects, const std::vector<double>& variances,
             const std::vector<std::int32_t>& codes) {
  attachStudyData(tree, names, effects, codes, variances, "test data");
  Study s;
  s.y = tipEffectSizes(tree);
  s.v = tipVariances(tree);
  s.codes = tipGroupLabels(tree);
  s.names = tipNames(tree);
  s.tree = std::move(tree);
  return s;
}

// Studies named a, b, c, ... in tip order.
Study study(const std::string& newick, const std::vector<double>& effects,
            const std::vector<double>& variances, const std::vector<std::int32_t>& codes) {
  PhyloTree tree = parseNewickText(newick, "test.tre");
  const std::vector<std::string> names = tipNames(tree);
  return attach(std::move(tree), names, effects, variances, codes);
}

Study fixture(const std::string& treeFile, const std::string& dataFile) {
  const std::string dir = SYLVARA_TEST_DATA_DIR;
  PhyloTree tree = readNewick(dir + "/" + treeFile);
  std::ifstream in(dir + "/" + dataFile);
  std::vector<std::string> names;
  std::vector<double> effects;
  std::vector<double> variances;
  std::vector<std::int32_t> codes;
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
  return attach(std::move(tree), names, effects, variances, codes);
}

AnalysisResult sectionA(const Study& s) { return traditionalMetaAnalysis(s.y, s.v, s.codes); }
AnalysisResult sectionB(const Study& s) {
  return phylogeneticMetaAnalysis(s.y, s.v, s.codes, s.tree, PhylogeneticOptions{});
}

// ---- the record as "key value" pairs, in the oracle's naming

using Figures = std::map<std::string, std::optional<double>>;

void addTest(Figures& f, const std::string& key, const ChiSquareTest& t) {
  f[key + ".q"] = t.q;
  f[key + ".df"] = t.df;
  f[key + ".p"] = t.p;
}

void addPooled(Figures& f, const std::string& key, const PooledRow& row) {
  f[key + ".count"] = row.count;
  f[key + ".mean"] = row.estimate.mean;
  f[key + ".variance"] = row.estimate.variance;
  f[key + ".zSquared"] = row.estimate.zSquared;
  f[key + ".p"] = row.zTest.p;
}

void addSection(Figures& f, const std::string& s, const AnalysisResult& r, bool phylogenetic) {
  addTest(f, s + "between", r.between);
  addTest(f, s + "within", r.within);
  if (phylogenetic) {
    f[s + "polyLines"] = r.polyLines;
    f[s + "polytomies"] = r.polytomies;
    f[s + "withinAdjusted.df"] = r.withinAdjusted->df;
    f[s + "withinAdjusted.p"] = r.withinAdjusted->p;
  }
  f[s + "total"] = r.total;
  addTest(f, s + "betweenRandom", r.betweenRandom);
  f[s + "tau2"] = r.tau2;
  addPooled(f, s + "fixedAll", r.fixedAll);
  addPooled(f, s + "randomAll", r.randomAll);
  for (std::size_t j = 0; j < r.groups.size(); ++j) {
    const GroupHeterogeneity& g = r.groups[j];
    const std::string key = s + "group." + g.label;
    f[key + ".count"] = g.count;
    addTest(f, key, g.test);
    if (phylogenetic) {
      f[key + ".polytomies"] = g.polytomies;
      f[key + ".adjusted.df"] = g.adjusted->df;
      f[key + ".adjusted.p"] = g.adjusted->p;
    }
    addPooled(f, s + "fixedGroup." + g.label, r.fixedGroups[j]);
    addPooled(f, s + "randomGroup." + g.label, r.randomGroups[j]);
  }
  f[s + "summary.qFixed"] = r.summary.qFixed;
  f[s + "summary.qRandom"] = r.summary.qRandom;
  f[s + "summary.studyCount"] = r.summary.studyCount;
  f[s + "summary.logLikFixed"] = r.summary.logLikFixed;
  f[s + "summary.logLikRandom"] = r.summary.logLikRandom;
}

void addFit(Figures& f, const std::string& row, const ModelFit& fit) {
  f["C." + row + ".aicFixed"] = fit.aicFixed;
  f["C." + row + ".aicRandom"] = fit.aicRandom;
  f["C." + row + ".devianceFixed"] = fit.devianceFixed;
  f["C." + row + ".devianceRandom"] = fit.devianceRandom;
}

Figures pinned(const std::string& file) {
  std::ifstream in(std::string(SYLVARA_TEST_DATA_DIR) + "/" + file);
  Figures f;
  std::string key;
  std::string value;
  while (in >> key >> value) {
    f[key] =
        value == "-" ? std::nullopt : std::optional<double>(std::strtod(value.c_str(), nullptr));
  }
  return f;
}

// Sections A, B and C of a fixture against the independent oracle's figures
// (tests/oracle/sectionb_oracle.py, which a ctest re-runs against the same pinned file).
void expectOracleFigures(const std::string& tree, const std::string& data,
                         const std::string& oracle) {
  const Study s = fixture(tree, data);
  const AnalysisResult a = sectionA(s);
  const AnalysisResult b = sectionB(s);
  Figures mine;
  mine["k"] = static_cast<double>(s.codes.size());
  addSection(mine, "A.", a, false);
  addSection(mine, "B.", b, true);
  const ModelComparison c = compareModels(a.summary, b.summary);
  addFit(mine, "traditional", c.traditional);
  addFit(mine, "phylogenetic", c.phylogenetic);

  const Figures expected = pinned(oracle);
  ASSERT_GT(expected.size(), 100u);
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    ASSERT_EQ(mine.count(key), 1u) << "no such figure in the record";
    const std::optional<double>& actual = mine.at(key);
    ASSERT_EQ(actual.has_value(), value.has_value());
    if (value) {
      // Relative 1e-9; Q of a one-study group is 0 up to rounding on both sides.
      EXPECT_NEAR(*actual, *value, 1e-9 * std::fabs(*value) + 1e-13);
    }
  }
  EXPECT_EQ(mine.size(), expected.size());
}

TEST(PhylogeneticMetaAnalysis, MatchesTheOracleOnTheTwentySpeciesFixture) {
  expectOracleFigures("sectionb_tree.txt", "sectionb_data.txt", "sectionb_oracle.txt");
}

TEST(PhylogeneticMetaAnalysis, MatchesTheOracleOnThreeHundredSpeciesInTwelveGroups) {
  expectOracleFigures("sectionb_large_tree.txt", "sectionb_large_data.txt",
                      "sectionb_large_oracle.txt");
}

void expectSameFigure(double b, double a) { EXPECT_NEAR(b, a, 1e-12 * std::fabs(a) + 1e-14); }

void expectSamePooled(const PooledRow& b, const PooledRow& a) {
  expectSameFigure(b.estimate.mean, a.estimate.mean);
  expectSameFigure(b.estimate.variance, a.estimate.variance);
  expectSameFigure(b.estimate.zSquared, a.estimate.zSquared);
}

// On a star tree R = I, so V = D and section B repeats section A; only the adjusted degrees of
// freedom differ (the root is a polytomy of the whole tree and of every pruned tree of more
// than two species), and section C's phylogenetic AIC is 2.00 higher for its second parameter.
TEST(PhylogeneticMetaAnalysis, RepeatsSectionAOnAStarTree) {
  const Study s = study("(a:1,b:2,c:1.5,d:1,e:3,f:2,g:0.5);", {0.1, 0.9, -0.4, 1.3, 0.2, 0.7, 1.9},
                        {0.04, 0.09, 0.02, 0.05, 0.11, 0.03, 0.07}, {1, 2, 1, 2, 1, 2, 3});
  const AnalysisResult a = sectionA(s);
  const AnalysisResult b = sectionB(s);
  ASSERT_GT(a.tau2, 0.0);
  expectSameFigure(b.tau2, a.tau2);
  expectSameFigure(b.within.q, a.within.q);
  expectSameFigure(b.between.q, a.between.q);
  expectSameFigure(b.total, a.total);
  expectSameFigure(b.betweenRandom.q, a.betweenRandom.q);
  expectSameFigure(b.summary.qRandom, a.summary.qRandom);
  expectSameFigure(b.summary.logLikFixed, a.summary.logLikFixed);
  expectSameFigure(b.summary.logLikRandom, a.summary.logLikRandom);
  expectSamePooled(b.fixedAll, a.fixedAll);
  expectSamePooled(b.randomAll, a.randomAll);
  ASSERT_EQ(b.groups.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) {
    expectSameFigure(b.groups[j].test.q, a.groups[j].test.q);
    expectSamePooled(b.fixedGroups[j], a.fixedGroups[j]);
    expectSamePooled(b.randomGroups[j], a.randomGroups[j]);
  }
  EXPECT_EQ(b.polytomies, 1);
  EXPECT_EQ(b.within.df, 7 - 3);
  EXPECT_EQ(b.withinAdjusted->df, 7 - 3 - 1);
  EXPECT_EQ(b.groups[0].polytomies, 1);  // three species below the kept root
  EXPECT_EQ(b.groups[0].adjusted->df, 1);
  EXPECT_EQ(b.groups[2].adjusted->df, 0);  // a single species: no p at all
  EXPECT_FALSE(b.groups[2].adjusted->p.has_value());
  EXPECT_EQ(b.polyLines, 0);

  const ModelComparison c = compareModels(a.summary, b.summary);
  EXPECT_NEAR(c.phylogenetic.aicFixed - c.traditional.aicFixed, 2.0, 1e-9);
  EXPECT_NEAR(c.phylogenetic.aicRandom - c.traditional.aicRandom, 2.0, 1e-9);
  EXPECT_NEAR(c.phylogenetic.devianceFixed, c.traditional.devianceFixed, 1e-9);
}

// ((a:1,b:1):1,(c:1,d:1):1): R(a, b) = R(c, d) = 1/2 in the whole tree, but each pair's pruned
// tree is rooted at the pair's ancestor, so R_j = I. For two studies with a common mean,
// Q = (y₁ − y₂)² / Var(y₁ − y₂) = (y₁ − y₂)² / (v₁ + v₂ − 2·cov).
TEST(PhylogeneticMetaAnalysis, UsesEachGroupsOwnRootButTheWholeTreeForQWithin) {
  const std::vector<double> y = {0.2, 0.9, -0.3, 0.5};
  const std::vector<double> v = {0.04, 0.09, 0.05, 0.02};
  const Study s = study("((a:1,b:1):1,(c:1,d:1):1);", y, v, {1, 1, 2, 2});
  const AnalysisResult a = sectionA(s);
  const AnalysisResult b = sectionB(s);
  auto pairQ = [&](int i, double correlation) {
    const double d = y[i] - y[i + 1];
    return d * d / (v[i] + v[i + 1] - 2.0 * correlation * std::sqrt(v[i] * v[i + 1]));
  };
  expectSameFigure(b.groups[0].test.q, pairQ(0, 0.0));
  expectSameFigure(b.groups[1].test.q, pairQ(2, 0.0));
  for (std::size_t j = 0; j < 2; ++j) {
    expectSameFigure(b.groups[j].test.q, a.groups[j].test.q);
    expectSamePooled(b.fixedGroups[j], a.fixedGroups[j]);
    EXPECT_EQ(b.groups[j].adjusted->df, 1);  // two species: no polytomy
  }
  expectSameFigure(b.within.q, pairQ(0, 0.5) + pairQ(2, 0.5));
  EXPECT_GT(std::fabs(b.within.q - (b.groups[0].test.q + b.groups[1].test.q)), 0.01);
}

// One group for all studies on a tree without single-child nodes: the group's pruned tree is
// the tree, so its row repeats the within-groups row, and Q_B is 0 on m − 1 = 0 df (no p).
TEST(PhylogeneticMetaAnalysis, OneGroupRepeatsTheWithinGroupsRow) {
  const Study s =
      study("((a:1,b:0.5,c:2):1,(d:1,e:1.5):0.7,f:1.2);", {0.3, 0.8, 0.1, 1.1, 0.6, -0.2},
            {0.05, 0.02, 0.09, 0.04, 0.06, 0.03}, {4, 4, 4, 4, 4, 4});
  const AnalysisResult b = sectionB(s);
  ASSERT_EQ(b.groups.size(), 1u);
  expectSameFigure(b.groups[0].test.q, b.within.q);
  EXPECT_EQ(b.groups[0].test.df, b.within.df);
  EXPECT_EQ(b.groups[0].adjusted->df, b.withinAdjusted->df);
  EXPECT_EQ(b.polytomies, 2);
  EXPECT_NEAR(b.between.q, 0.0, 1e-12);
  EXPECT_EQ(b.between.df, 0);
  EXPECT_FALSE(b.between.p.has_value());
}

TEST(PhylogeneticMetaAnalysis, CountsPrunedTreesWhoseNewRootIsAPolytomy) {
  const Study s = study("(((a:1,b:1,c:1):1,d:1):1,(e:1,f:2):1);", {0.3, 0.8, 0.1, 1.1, 0.6, -0.2},
                        {0.05, 0.02, 0.09, 0.04, 0.06, 0.03}, {1, 1, 1, 2, 2, 2});
  const AnalysisResult b = sectionB(s);
  EXPECT_EQ(b.polyLines, 1);
  EXPECT_EQ(b.groups[0].polytomies, 1);
  EXPECT_EQ(b.groups[0].adjusted->df, 1);
  EXPECT_EQ(b.groups[1].polytomies, 0);
}

TEST(PhylogeneticMetaAnalysis, RefusesTipsAtRootDistanceZero) {
  struct Case {
    const char* tree;
    std::vector<std::string> mentioned;
  };
  const Case kCases[] = {
      {"((a:1,b:1):1,c:0,d:0);", {"tips \"c\", \"d\" of the phylogeny"}},
      // In group 1's tree the root is the ancestor of a and b, and a hangs from it at length 0.
      {"((a:0,b:1):1,c:1,d:2);", {"tip \"a\" of group 1"}},
      {"((a:0,b:1):1,c:0,d:2);",
       {"tip \"c\" of the phylogeny", "tip \"a\" of group 1", "tip \"c\" of group 2"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tree);
    const Study s = study(c.tree, {0.1, 0.5, 0.3, 0.9}, {0.1, 0.1, 0.1, 0.1}, {1, 1, 2, 2});
    try {
      sectionB(s);
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      for (const std::string& text : c.mentioned) {
        EXPECT_THAT(e.what(), HasSubstr(text));
      }
      EXPECT_THAT(e.what(), HasSubstr("section B"));
    }
  }
}

TEST(PhylogeneticMetaAnalysis, NamesSectionBAndTheTipOfASingularCovariance) {
  // Sisters on zero-length branches have equal rows of R.
  const Study s =
      study("((a:0,b:0):1,c:1,d:2);", {0.1, 0.5, 0.3, 0.9}, {0.1, 0.2, 0.1, 0.1}, {1, 2, 1, 2});
  try {
    sectionB(s);
    ADD_FAILURE() << "no error";
  } catch (const NumericalError& e) {
    EXPECT_THAT(e.what(), AllOf(HasSubstr("section B, all studies"), HasSubstr("(b)")));
  }
}

TEST(PhylogeneticMetaAnalysis, RefusesBranchLengthsTooLargeForTheCovariance) {
  // Regression: lengths of 1e308 sum to an infinite root distance; the tree route then stopped
  // with "tip "a" has a negative or infinite added variance on the tree" and the dense route
  // with a variance of -nan. The notice says what in the tree is wrong.
  for (bool dense : {false, true}) {
    SCOPED_TRACE(dense ? "dense" : "tree pass");
    const Study s = study("((a:1e308,b:1e308):1e308,(c:1,d:1):1e307);", {0.1, 0.5, 0.3, 0.9},
                          {0.1, 0.1, 0.1, 0.1}, {1, 1, 2, 2});
    try {
      PhylogeneticOptions options;
      options.forceDense = dense;
      phylogeneticMetaAnalysis(s.y, s.v, s.codes, s.tree, options);
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      EXPECT_THAT(e.what(), AllOf(HasSubstr("section B"), HasSubstr("branch lengths are too large"),
                                  HasSubstr("tips \"a\", \"b\" of the phylogeny"),
                                  HasSubstr("rescale the branch lengths")));
      EXPECT_THAT(e.what(), Not(HasSubstr("\"c\", \"d\" of the phylogeny")));
    }
  }
}

Figures sectionBFigures(const Study& s, bool dense, std::size_t absorbFromGroups) {
  PhylogeneticOptions options;
  options.forceDense = dense;
  options.absorbFromGroups = absorbFromGroups;
  Figures f;
  addSection(f, "", phylogeneticMetaAnalysis(s.y, s.v, s.codes, s.tree, options), true);
  return f;
}

// A one-study group's free mean takes its row, so with those rows absorbed (the other groups
// fitted under the whole tree cut down with its root in place) every figure is the m × m
// design's: on the tree pass and the dense route, an ultrametric tree and one that is not, with
// some, all but one or all groups of one study. With c and d the only group left, the root keeps
// a single child and Q_W is the pair's Q under the whole tree's R(c, d) = 2/3.
TEST(PhylogeneticMetaAnalysis, AbsorbingOneStudyGroupsKeepsEveryFigure) {
  const char* ultrametric = "(((a:1,b:1):1,(c:1,d:1):1):1,((e:1.5,f:1.5):0.5,(g:1,h:1):1):1);";
  const char* uneven = "(((a:1,b:2):1,(c:0.5,d:1):1):1,((e:1.5,f:1):0.5,(g:1,h:3):1):0.2);";
  const std::vector<double> y = {0.3, 0.8, 0.1, 1.1, 0.6, -0.2, 0.9, 0.4};
  const std::vector<double> v = {0.05, 0.02, 0.09, 0.04, 0.06, 0.03, 0.07, 0.05};
  struct Case {
    const char* tree;
    std::vector<std::int32_t> codes;
  };
  const Case kCases[] = {
      {ultrametric, {1, 1, 2, 3, 4, 4, 4, 5}}, {uneven, {1, 1, 2, 3, 4, 4, 4, 5}},
      {ultrametric, {5, 6, 1, 1, 7, 8, 9, 3}}, {uneven, {5, 6, 1, 1, 7, 8, 9, 3}},
      {ultrametric, {1, 2, 3, 4, 5, 6, 7, 8}}, {uneven, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : kCases) {
    const Study s = study(c.tree, y, v, c.codes);
    for (bool dense : {false, true}) {
      SCOPED_TRACE(std::string(c.tree) + " code " + std::to_string(c.codes[0]) +
                   (dense ? " dense" : ""));
      const Figures expected = sectionBFigures(s, dense, std::numeric_limits<std::size_t>::max());
      const Figures absorbed = sectionBFigures(s, dense, 0);
      ASSERT_EQ(absorbed.size(), expected.size());
      for (const auto& [key, value] : expected) {
        SCOPED_TRACE(key);
        ASSERT_EQ(absorbed.count(key), 1u);
        const std::optional<double>& actual = absorbed.at(key);
        ASSERT_EQ(actual.has_value(), value.has_value());
        if (value) {
          EXPECT_NEAR(*actual, *value, 1e-10 * std::fabs(*value) + 1e-13);
        }
      }
      if (c.tree == ultrametric && c.codes[0] == 5) {
        const double tau2 = *absorbed.at("tau2");
        const auto pairQ = [&](double t) {
          const double d = y[2] - y[3];
          return d * d / (v[2] + v[3] + 2.0 * t - 2.0 * (2.0 / 3.0) * std::sqrt(v[2] * v[3]));
        };
        EXPECT_NEAR(*absorbed.at("within.q"), pairQ(0.0), 1e-12);
        EXPECT_NEAR(*absorbed.at("summary.qRandom"), pairQ(tau2), 1e-12);
      }
    }
  }
}

// The memory check counts the groups left in the m × m product: with the one-study groups
// absorbed, only those of several studies.
TEST(PhylogeneticMetaAnalysis, BoundsTheMemoryOfTheGroupsProduct) {
  const Study s = study("(((a:1,b:1):1,(c:1,d:1):1):1,((e:1.5,f:1.5):0.5,(g:1,h:1):1):1);",
                        {0.3, 0.8, 0.1, 1.1, 0.6, -0.2, 0.9, 0.4},
                        {0.05, 0.02, 0.09, 0.04, 0.06, 0.03, 0.07, 0.05}, {1, 1, 2, 2, 3, 4, 5, 6});
  struct Case {
    std::size_t absorbFromGroups;
    double memoryLimit;
    const char* message;  // empty: the run completes
  };
  const Case kCases[] = {
      {100, 1000.0, "the m × m product of the 6 groups' indicator columns needs 1.9 KiB"},
      {0, 1000.0, ""},
      {0, 500.0, "the m × m product of the 2 groups of several studies' indicator columns"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    PhylogeneticOptions options;
    options.absorbFromGroups = c.absorbFromGroups;
    options.memoryLimit = c.memoryLimit;
    std::string error;
    try {
      phylogeneticMetaAnalysis(s.y, s.v, s.codes, s.tree, options);
    } catch (const InputError& e) {
      error = e.what();
    }
    if (c.message[0] == '\0') {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_THAT(error, HasSubstr(c.message));
    }
  }
}

TEST(SplitTreeByGroup, CutsTheTreeOnceForEachGroupInOrderOfFirstAppearance) {
  const Study s = study("((a:1,(b:1,c:1):1):1,(d:1,e:1):1,f:1);", {1, 2, 3, 4, 5, 6},
                        {0.1, 0.1, 0.1, 0.1, 0.1, 0.1}, {7, 3, 7, 3, 3, 12});
  const std::vector<PrunedTree> split = splitTreeByGroup(s.tree, makeGroupDesign(s.codes));
  ASSERT_EQ(split.size(), 3u);
  const std::vector<std::vector<std::string>> names = {{"a", "c"}, {"b", "d", "e"}, {"f"}};
  const std::vector<std::vector<bool>> flags = {{true, false, true, false, false, false},
                                                {false, true, false, true, true, false},
                                                {false, false, false, false, false, true}};
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(tipNames(split[j].tree), names[j]);
    const PrunedTree alone = pruneToTips(s.tree, flags[j]);
    EXPECT_EQ(polytomyCount(split[j].tree), polytomyCount(alone.tree));
    EXPECT_EQ(split[j].tree.size(), alone.tree.size());
    EXPECT_EQ(split[j].newRootIsPolytomy, alone.newRootIsPolytomy);
  }
  EXPECT_EQ(split[0].tree.first_child(split[0].tree.begin())->branchLength, 1.0);
  EXPECT_EQ(rootDistance(split[0].tree, "c"), 2.0);
  EXPECT_EQ(rootDistance(split[2].tree, "f"), 1.0);
}

TEST(ModelComparison, GivesTheWorkedInformationCriteria) {
  struct Case {
    double q;
    int n;
    bool oneParameter;
    double aic;
  };
  const Case kCases[] = {{10, 10, true, 30.3787705},
                         {10, 10, false, 32.3787705},
                         {12.5, 8, true, 28.27331},
                         {12.5, 8, false, 30.27331}};
  for (const Case& c : kCases) {
    EXPECT_NEAR(modelAic(c.q, c.n, c.oneParameter), c.aic, 1e-5);
  }
  FitSummary fit;
  fit.qFixed = fit.qRandom = 10;
  fit.studyCount = 10;
  fit.logLikFixed = -12.345;
  EXPECT_NEAR(compareModels(fit, fit).phylogenetic.devianceFixed, 24.69, 1e-12);
}

}  // namespace
}  // namespace sylvara
