/*
 * Checks makeUltrametric, which lengthens tip branches so that tips of a nearly ultrametric tree
 * reach its full height, and leaves other trees alone. Small trees pin down single rules, and
 * random time trees are compared bit for bit with a slow reference that finds nodes by name.
 */
#include "phylogeny/ultrametric.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "phylogeny/newick_reader.h"
#include "phylogeny/tree_queries.h"
#include "tests/phylogeny/random_newick.h"

namespace sylvara {
namespace {

PhyloTree read(const std::string& text) { return parseNewickText(text, "t"); }

// Covers the root and inner nodes too, parents before children, so comparing two lists also shows
// a change to a branch that should have stayed as it was.
std::vector<double> lengths(const PhyloTree& tree) {
  std::vector<double> out;
  for (const TreeNode& n : tree) {
    out.push_back(n.branchLength);
  }
  return out;
}

std::vector<std::string> names(const PhyloTree& tree) {
  std::vector<std::string> out;
  for (const TreeNode& n : tree) {
    out.push_back(n.name);
  }
  return out;
}

// The preparation by brute force, for trees with unique tip names: each tip's distance as the
// lengths on its path added from the root down, the adjustment applied to the node found by
// name, and only when the spread of the distances is within √ε of the height.
PhyloTree referenceUltrametric(const PhyloTree& tree) {
  // The search has no end check, so the name must occur in the tree. It stops at the first match,
  // which is why a tip may not share a name with an inner node.
  auto distance = [&tree](const std::string& name) {
    auto node = tree.begin();
    while (node->name != name) {
      ++node;
    }
    std::vector<double> lengths;
    for (; !tree.parent(node).is_null(); node = tree.parent(node)) {
      // Inserting at the front turns the upward walk into root-to-tip order. Rounding depends on
      // the order of addition, and the results are compared exactly.
      lengths.insert(lengths.begin(), node->branchLength);
    }
    double sum = 0.0;
    for (double b : lengths) {
      sum += b;
    }
    return sum;
  };
  double h = 0.0;
  double low = HUGE_VAL;
  for (const std::string& name : tipNames(tree)) {
    h = std::max(h, distance(name));
    low = std::min(low, distance(name));
  }
  // Distances are still read from the untouched tree while only the copy changes.
  PhyloTree w(tree);
  // The limit is relative: at height 1 a spread of 1e-9 is adjusted, while 1e-4 returns the copy
  // unchanged.
  if (h - low > 0x1p-26 * h) {
    return w;
  }
  for (const std::string& name : tipNames(tree)) {
    double d = distance(name);
    if (h - d != 0.0) {
      auto node = w.begin();
      while (node->name != name) {
        ++node;
      }
      node->branchLength = (h - d) + node->branchLength;
    }
  }
  return w;
}

TEST(Ultrametric, LeavesAnExactlyUltrametricTreeAsItIs) {
  // These lengths and their sums are exact in binary, so no tip is short by a rounding error.
  for (const char* text : {"((A:1,B:1):1,C:2);", "(A:3);", "((A:0.5,B:0.5)x:0.25,C:0.75);"}) {
    SCOPED_TRACE(text);
    PhyloTree tree = read(text);
    PhyloTree result = makeUltrametric(tree);
    EXPECT_EQ(lengths(result), lengths(tree));
    EXPECT_EQ(names(result), names(tree));
  }
}

TEST(Ultrametric, LengthensTheShortTipToTheHeight) {
  PhyloTree tree = read("(a:1,b:1);");
  const double below = std::nextafter(1.0, 0.0);
  tipPositions(tree)[1]->branchLength = below;
  ASSERT_TRUE(isUltrametric(tree));
  PhyloTree result = makeUltrametric(tree);
  auto tips = tipPositions(static_cast<const PhyloTree&>(result));
  EXPECT_EQ(tips[0]->branchLength, 1.0);
  // The gap is 2^-53 and is computed exactly, so adding it back gives 1.0 without rounding.
  EXPECT_EQ(tips[1]->branchLength, (1.0 - below) + below);
  EXPECT_EQ(rootDistance(result, tips[1]), 1.0);
  EXPECT_EQ(tipPositions(tree)[1]->branchLength, below);  // the receiver is unchanged
}

TEST(Ultrametric, AdjustsATipNamedNodeAtItsOwnPosition) {
  // By name, "node" is the root, which would take the adjustment instead of the tip.
  PhyloTree tree = read("((node:1,b:1):1,c:2);");
  // The tip ends 2^-30 short of height 2, well within the tolerance of 2^-25, so it is adjusted.
  tipPositions(tree)[0]->branchLength = 1.0 - 0x1p-30;
  // The order is root, inner node, node, b, c. An adjustment given to the root would show in the
  // first entry.
  EXPECT_EQ(lengths(makeUltrametric(tree)), (std::vector<double>{0, 1, 1, 1, 2}));
}

TEST(Ultrametric, LeavesATreeThatIsNotUltrametricAsItIs) {
  // The last pair is tiny but its spread equals the whole height, so a relative tolerance still
  // rejects it.
  for (const char* text : {"((a:1,b:2):1,c:3);", "(a:1,b:1.0001);", "(a:0,b:1e-300);"}) {
    SCOPED_TRACE(text);
    PhyloTree tree = read(text);
    ASSERT_FALSE(isUltrametric(tree));
    EXPECT_EQ(lengths(makeUltrametric(tree)), lengths(tree));
  }
}

TEST(Ultrametric, MatchesTheNamedAdjustmentOnRandomTimeTrees) {
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    RandomNewick make;
    make.tips = std::uniform_int_distribution<int>(1, 50)(rng);
    make.scale = std::pow(10.0, std::uniform_int_distribution<int>(-3, 4)(rng));
    make.ultrametric = true;
    PhyloTree tree = read(make(rng));
    PhyloTree result = makeUltrametric(tree);
    ASSERT_EQ(lengths(result), lengths(referenceUltrametric(tree))) << "round " << round;
    double h = height(tree);
    for (double d : rootDistances(result)) {
      // Adding the gap to a branch can round again, so the bound grows with the height: 6.4e-14
      // for a height of 10.
      EXPECT_NEAR(d, h, 64 * h * 1e-16);
    }
  }
}

}  // namespace
}  // namespace sylvara
