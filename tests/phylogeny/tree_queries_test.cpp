#include "phylogeny/tree_queries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "phylogeny/newick_reader.h"
#include "tests/phylogeny/named_distance.h"
#include "tests/phylogeny/random_newick.h"

namespace sylvara {
namespace {

PhyloTree read(const std::string& text) { return parseNewickText(text, "t"); }

// The queries as first defined: every distance by name, walked up to the node numbered 0,
// each tip compared with the first. The fast versions must agree bit for bit.

bool referenceIsUltrametric(const PhyloTree& tree) {
  std::vector<std::string> names = tipNames(tree);
  double d0 = namedRootDistance(tree, names[0]);
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (std::fabs(d0 - namedRootDistance(tree, names[i])) > 1e-15) {
      return false;
    }
  }
  return true;
}

double referenceHeight(const PhyloTree& tree) {
  double h = 0.0;
  for (const std::string& name : tipNames(tree)) {
    double d = namedRootDistance(tree, name);
    if (d > h) {
      h = d;
    }
  }
  return h;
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
  EXPECT_TRUE(findNode(tree, "C") == tips[2]);
  EXPECT_TRUE(findNode(tree, "nobody") == tree.begin());
  EXPECT_TRUE(findNode(tree, "node") == tree.begin());
  EXPECT_EQ(rootDistance(tree, "node"), 0.0);
}

TEST(TreeQueries, CountPolytomiesAtEveryLevel) {
  EXPECT_EQ(polytomyCount(read("((A:1,B:1,C:1):1,D:2);")), 1);
  EXPECT_EQ(polytomyCount(read("(A:1,B:1,C:1);")), 1);
  EXPECT_EQ(polytomyCount(read("((A:1,B:1,C:1,E:1):1,D:2,F:1);")), 2);
  EXPECT_EQ(polytomyCount(read("((A:1):1,D:2);")), 0);  // one child is no polytomy
}

TEST(TreeQueries, UltrametricBoundaries) {
  const double below = std::nextafter(1.0, 0.0);
  struct Case {
    double a, b;
    bool ultrametric;
  };
  const std::vector<Case> cases = {
      {1.0, below, true},                             // about 1.1e-16 apart
      {1.0, 1.0 + 1e-12, false}, {1e-15, 0.0, true},  // exactly the tolerance still counts as equal
      {2e-15, 0.0, false},       {0.0, 1e-15, true}, {1e300, 1e300, true}, {1e300, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " vs " + std::to_string(c.b));
    PhyloTree tree = twoTips(c.a, c.b);
    EXPECT_EQ(isUltrametric(tree), c.ultrametric);
    EXPECT_EQ(referenceIsUltrametric(tree), c.ultrametric);
  }
  EXPECT_TRUE(isUltrametric(read("(A:3);")));
  EXPECT_TRUE(isUltrametric(read("((A:3):2);")));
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

TEST(TreeQueries, FastUltrametricTestAndHeightAgreeWithPerTipWalks) {
  std::mt19937 rng(7);
  int ultrametricSeen = 0;
  int notSeen = 0;
  for (double scale : {1e-4, 1e-2, 1.0, 30.0, 1e3, 1e5}) {
    for (int round = 0; round < 60; ++round) {
      RandomNewick make;
      make.tips = std::uniform_int_distribution<int>(1, 60)(rng);
      make.scale = scale;
      make.ultrametric = round % 4 != 0;
      PhyloTree tree = read(make(rng));
      if (round % 3 == 0) {
        // Nudge one tip by a few units in the last place, across the tolerance at some scales.
        auto tips = tipPositions(tree);
        auto& length = tips[round % tips.size()]->branchLength;
        for (int k = 0; k < round % 7; ++k) {
          length = std::nextafter(length, HUGE_VAL);
        }
      }
      SCOPED_TRACE(scale);
      bool expected = referenceIsUltrametric(tree);
      ASSERT_EQ(isUltrametric(tree), expected);
      ASSERT_EQ(height(tree), referenceHeight(tree));
      (expected ? ultrametricSeen : notSeen) += 1;
    }
  }
  EXPECT_GT(ultrametricSeen, 0);  // both answers were exercised
  EXPECT_GT(notSeen, 0);
}

// Summation order matters near the tolerance: from the tip upwards four lengths of 1e-16 add
// up to enough to move 1.0 by two ulps (2 · 2^-52), from the root downwards each is lost
// against 1.0. With a 6 · 2^-53 below 1, a and b differ by 10 · 2^-53 > 1e-15 when summed
// from the tips, but only by 6 · 2^-53 when summed from the root.
TEST(TreeQueries, UltrametricTestUsesTheUpwardSums) {
  PhyloTree tree = read("(a:1,((((b:1e-16):1e-16):1e-16):1e-16):1);");
  auto tips = tipPositions(tree);
  tips[0]->branchLength = 1.0 - 6 * std::ldexp(1.0, -53);
  EXPECT_EQ(rootDistance(tree, tips[1]), 1.0 + std::ldexp(1.0, -51));
  EXPECT_FALSE(referenceIsUltrametric(tree));
  EXPECT_FALSE(isUltrametric(tree));
  EXPECT_EQ(height(tree), 1.0 + std::ldexp(1.0, -51));
}

TEST(TreeQueries, FastAnswersHoldWhereOrderOfSummationMatters) {
  std::mt19937 rng(11);
  int ultrametricSeen = 0;
  int notSeen = 0;
  for (int round = 0; round < 400; ++round) {
    RandomNewick make;
    make.tips = std::uniform_int_distribution<int>(2, 40)(rng);
    make.ultrametric = true;
    PhyloTree tree = read(make(rng));
    std::uniform_real_distribution<double> tiny(0.0, 1.5e-16);
    for (auto it = ++tree.begin(); it != tree.end(); ++it) {
      if (std::uniform_int_distribution<int>(0, 1)(rng) == 0) {
        it->branchLength = tiny(rng);
      }
    }
    bool expected = referenceIsUltrametric(tree);
    ASSERT_EQ(isUltrametric(tree), expected) << "round " << round;
    ASSERT_EQ(height(tree), referenceHeight(tree)) << "round " << round;
    (expected ? ultrametricSeen : notSeen) += 1;
  }
  EXPECT_GT(ultrametricSeen, 0);
  EXPECT_GT(notSeen, 0);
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
