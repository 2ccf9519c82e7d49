#include "phylogeny/tree_queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "phylogeny/newick_reader.h"
#include "phylogeny/ultrametric.h"
#include "tests/phylogeny/random_newick.h"

namespace sylvara {
namespace {

PhyloTree read(const std::string& text) { return parseNewickText(text, "t"); }

// A tip's root distance by brute force: its ancestors collected through the parent links,
// their lengths then added from the root down.
double pathSum(const PhyloTree& tree, PhyloTree::const_position tip) {
  std::vector<double> lengths;
  for (auto p = tip; !tree.parent(p).is_null(); p = tree.parent(p)) {
    lengths.insert(lengths.begin(), p->branchLength);
  }
  double sum = 0.0;
  for (double b : lengths) {
    sum += b;
  }
  return sum;
}

// Two tips below the root: a at distance `a`, b at distance `b`.
PhyloTree twoTips(double a, double b) {
  PhyloTree tree = read("(a:1,b:1);");
  auto tips = tipPositions(tree);
  tips[0]->branchLength = a;
  tips[1]->branchLength = b;
  return tree;
}

TEST(TreeQueries, AnswerForTheSmallTree) {
  PhyloTree tree = read("((A:1,B:1):1,C:2);");
  EXPECT_EQ(tipCount(tree), 3);
  EXPECT_EQ(tipNames(tree), (std::vector<std::string>{"A", "B", "C"}));
  auto tips = tipPositions(static_cast<const PhyloTree&>(tree));
  ASSERT_EQ(tips.size(), 3u);
  for (const auto& tip : tips) {
    EXPECT_EQ(rootDistance(tree, tip), 2.0);
  }
  EXPECT_EQ(tips[1]->name, "B");
  EXPECT_EQ(rootDistance(tree, "B"), 2.0);
  EXPECT_EQ(rootDistance(tree, tree.begin()), 0.0);
  EXPECT_EQ(height(tree), 2.0);
  EXPECT_TRUE(isUltrametric(tree));
  EXPECT_EQ(polytomyCount(tree), 0);
  EXPECT_EQ(rootDistances(tree), (std::vector<double>{2, 2, 2}));
  EXPECT_EQ(rootDistance(tree, "node"), 0.0);
}

TEST(TreeQueries, CountPolytomiesAtEveryLevel) {
  EXPECT_EQ(polytomyCount(read("((A:1,B:1,C:1):1,D:2);")), 1);
  EXPECT_EQ(polytomyCount(read("(A:1,B:1,C:1);")), 1);
  EXPECT_EQ(polytomyCount(read("((A:1,B:1,C:1,E:1):1,D:2,F:1);")), 2);
  EXPECT_EQ(polytomyCount(read("((A:1):1,D:2);")), 0);  // one child is no polytomy
}

TEST(TreeQueries, UltrametricBoundaries) {
  struct Case {
    double a, b;
    bool ultrametric;
  };
  const std::vector<Case> cases = {
      {1.0, std::nextafter(1.0, 0.0), true},
      {1.0, 1.0 + 1e-12, true},
      {1.0, 1.0 - 0x1p-26, true},  // exactly the tolerance still counts as equal
      {1.0, 1.0 - 0x1p-25, false},
      {4e6, 4e6 * (1 + 1e-9), true},  // relative: the height does not matter
      {4e-6, 4e-6 * (1 + 1e-9), true},
      {1e-15, 0.0, false},  // no absolute slack near zero
      {0.0, 0.0, true},
      {1e300, 1e300, true},
      {1e300, 0.0, false},
      {1.7e308, 1.7e308, true},
      {HUGE_VAL, HUGE_VAL, false},  // not finite: nothing to measure
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " vs " + std::to_string(c.b));
    EXPECT_EQ(isUltrametric(twoTips(c.a, c.b)), c.ultrametric);
    EXPECT_EQ(isUltrametric(twoTips(c.b, c.a)), c.ultrametric);
  }
  EXPECT_TRUE(isUltrametric(read("(A:3);")));
  EXPECT_TRUE(isUltrametric(read("((A:3):2);")));
  EXPECT_TRUE(isUltrametric(PhyloTree()));
  // Decimal lengths of time-trees: c sums to 11.399999999999999 against 11.4 for a and d (more
  // than 1e-15 apart); in the second, a and b sum to 99.99999999999999 from the tip upwards.
  for (const char* text :
       {"(((a:1,b:1):3.6,c:4.6):6.8,d:11.4);", "(((a:59.3,b:59.3):33.9,c:93.2):6.8,d:100);"}) {
    SCOPED_TRACE(text);
    PhyloTree decimal = read(text);
    EXPECT_TRUE(isUltrametric(decimal));
    EXPECT_TRUE(isUltrametric(makeUltrametric(decimal)));
  }
  EXPECT_NE(rootDistances(read("(((a:1,b:1):3.6,c:4.6):6.8,d:11.4);"))[2], 11.4);
  EXPECT_FALSE(isUltrametric(read("(((a:59.3,b:59.3):33.9,c:93.2):6.8,d:100.00001);")));
}

TEST(TreeQueries, DistancesWalkFromTheTipNotFromItsName) {
  // A tip named "node" cannot be found by name (the root answers), but by position it can.
  PhyloTree tree = read("((node:1,b:2):1,c:3);");
  auto tips = tipPositions(tree);
  EXPECT_EQ(rootDistance(tree, tips[0]), 2.0);
  EXPECT_EQ(rootDistance(tree, "node"), 0.0);
  EXPECT_EQ(height(tree), 3.0);
  EXPECT_FALSE(isUltrametric(tree));

  // A subtree's root keeps its old number; the walk still ends there.
  PhyloTree part = tree.subtree_copy(tree.first_child(tree.begin()));
  EXPECT_EQ(part.begin()->nodeId, 1);
  EXPECT_EQ(rootDistance(part, tipPositions(part)[1]), 2.0);
  EXPECT_EQ(height(part), 2.0);
}

TEST(TreeQueries, DistancesEqualPerTipPathSumsBitForBit) {
  std::mt19937 rng(7);
  for (double scale : {1e-4, 1.0, 30.0, 1e5}) {
    for (int round = 0; round < 60; ++round) {
      RandomNewick make;
      make.tips = std::uniform_int_distribution<int>(1, 60)(rng);
      make.scale = scale;
      make.ultrametric = round % 2 == 0;
      const PhyloTree tree = read(make(rng));
      SCOPED_TRACE(scale);
      const std::vector<double> d = rootDistances(tree);
      const auto tips = tipPositions(tree);
      ASSERT_EQ(d.size(), tips.size());
      double tallest = 0.0;
      double lowest = HUGE_VAL;
      for (std::size_t i = 0; i < tips.size(); ++i) {
        ASSERT_EQ(d[i], pathSum(tree, tips[i]));
        ASSERT_EQ(rootDistance(tree, tips[i]), d[i]);
        tallest = std::max(tallest, d[i]);
        lowest = std::min(lowest, d[i]);
      }
      ASSERT_EQ(height(tree), tallest);
      ASSERT_EQ(isUltrametric(tree), tallest - lowest <= 0x1p-26 * tallest);
      if (make.ultrametric) {
        ASSERT_TRUE(isUltrametric(tree));  // heights drawn first: only rounding in the sums
      }
    }
  }
  // From the root down, four lengths of 1e-16 are each lost against 1.0; from the tip upwards
  // they would add up to two units in the last place.
  const PhyloTree tiny = read("(a:1,((((b:1e-16):1e-16):1e-16):1e-16):1);");
  EXPECT_EQ(rootDistances(tiny), (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(rootDistance(tiny, "b"), 1.0);
}

TEST(TreeQueries, CaterpillarOfHundredThousandTipsIsQuick) {
  constexpr int kTips = 100000;
  PhyloTree tree;
  TreeNode inner;
  inner.isInternal = true;
  inner.name = "node";
  inner.branchLength = 1.0;
  TreeNode tip;
  tip.branchLength = 1.0;
  auto node = tree.insert_before(tree.begin(), inner);
  node->branchLength = 0.0;
  for (int i = 1; i <= kTips; ++i) {
    tip.name = "t" + std::to_string(i);
    tree.add_child(node, tip);
    if (i + 1 < kTips) {
      node = tree.add_child(node, inner);
    }
  }
  PhyloTree copy(tree);
  EXPECT_EQ(tipCount(copy), kTips);
  EXPECT_FALSE(isUltrametric(copy));
  EXPECT_EQ(height(copy), static_cast<double>(kTips - 1));
  EXPECT_EQ(polytomyCount(copy), 0);
  EXPECT_EQ(rootDistance(copy, tipPositions(copy).back()), static_cast<double>(kTips - 1));
  EXPECT_EQ(tipNames(copy).back(), "t100000");
}

}  // namespace
}  // namespace sylvara
