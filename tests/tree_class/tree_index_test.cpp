#include "tree_class/tree_index.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "tree_class/phylo_tree.h"
#include "tree_class/tree_traversal.h"

namespace sylvara {
namespace {

constexpr std::size_t kNo = TreeIndex::kNoParent;

TreeNode record(const std::string& name, double length, bool internal) {
  TreeNode node;
  node.name = name;
  node.branchLength = length;
  node.isInternal = internal;
  return node;
}

// (a1:0,a2:1.5,a3:0.25)A:1 beside ((s1:2)S:0, ()X:1, b:0.5) under a root of length 7 (which
// never counts): a polytomy, a single-child node, a childless internal node, zero lengths.
PhyloTree smallTree() {
  PhyloTree tree;
  auto root = tree.insert_before(tree.begin(), record("R", 7.0, true));
  auto a = tree.add_child(root, record("A", 1.0, true));
  tree.add_child(a, record("a1", 0.0, false));
  tree.add_child(a, record("a2", 1.5, false));
  tree.add_child(a, record("a3", 0.25, false));
  auto s = tree.add_child(root, record("S", 0.0, true));
  tree.add_child(s, record("s1", 2.0, false));
  tree.add_child(root, record("X", 1.0, true));
  tree.add_child(root, record("b", 0.5, false));
  return tree;
}

TEST(TreeIndex, AnswersForASmallTreeWithEveryKindOfNode) {
  const PhyloTree tree = smallTree();
  const TreeIndex index(tree);
  const std::vector<std::string> name = {"R", "A", "a1", "a2", "a3", "S", "s1", "X", "b"};
  const std::vector<std::size_t> parent = {kNo, 0, 1, 1, 1, 0, 5, 0, 0};
  const std::vector<std::size_t> end = {9, 5, 3, 4, 5, 7, 7, 8, 9};
  const std::vector<std::size_t> depth = {0, 1, 2, 2, 2, 1, 2, 1, 1};
  const std::vector<double> distance = {0, 1, 1, 2.5, 1.25, 0, 2, 1, 0.5};
  const std::vector<bool> last = {true, false, false, false, true, false, true, false, true};
  const std::vector<std::size_t> tipsBefore = {0, 0, 0, 1, 2, 3, 3, 4, 4, 5};
  ASSERT_EQ(index.size(), name.size());
  for (std::size_t i = 0; i < index.size(); ++i) {
    SCOPED_TRACE(name[i]);
    EXPECT_EQ(index.node(i).name, name[i]);
    EXPECT_EQ(index.parent(i), parent[i]);
    EXPECT_EQ(index.end(i), end[i]);
    EXPECT_EQ(index.depth(i), depth[i]);
    EXPECT_EQ(index.rootDistance(i), distance[i]);
    EXPECT_EQ(index.isLastChild(i), last[i]);
  }
  for (std::size_t i = 0; i <= index.size(); ++i) {
    EXPECT_EQ(index.tipsBefore(i), tipsBefore[i]) << i;
  }
  EXPECT_EQ(index.tipCount(), 5u);
  const std::vector<std::size_t> tipNode = {2, 3, 4, 6, 8};  // a1 a2 a3 s1 b
  for (std::size_t t = 0; t < tipNode.size(); ++t) {
    EXPECT_EQ(index.tipNode(t), tipNode[t]);
  }
  EXPECT_EQ(index.commonAncestor(2, 4), 1u);
  EXPECT_EQ(index.commonAncestor(4, 6), 0u);
  EXPECT_EQ(index.commonAncestor(6, 6), 6u);
  const PhyloTree empty;
  EXPECT_EQ(TreeIndex(empty).size(), 0u);
}

// A random tree grown by appending children to random nodes (so pre-order is not creation
// order); a node without children may be internal.
PhyloTree randomTree(std::mt19937& rng, int nodes) {
  PhyloTree tree;
  std::vector<PhyloTree::pre_order_iterator> all{
      tree.insert_before(tree.begin(), record("n0", 0.5, true))};
  std::uniform_real_distribution<double> length(0.0, 2.0);
  for (int n = 1; n < nodes; ++n) {
    const double t = rng() % 5 == 0 ? 0.0 : length(rng);
    all.push_back(
        tree.add_child(all[rng() % all.size()], record("n" + std::to_string(n), t, true)));
  }
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    it->isInternal = !tree.first_child(it).is_null() || rng() % 8 == 0;
  }
  return tree;
}

// What holds of every node: the parent and the subtree ranges nest, depth and root distance
// follow the parent (the distance added in the same order, so equal bit for bit), and a clade's
// tips are exactly the tips of its range, as the container's own walk finds them.
TEST(TreeIndex, AgreesWithTheWalkOnRandomTrees) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 100; ++trial) {
    SCOPED_TRACE(trial);
    const PhyloTree tree = randomTree(rng, 1 + trial);
    const TreeIndex index(tree);
    ASSERT_EQ(index.size(), tree.size());
    std::size_t i = 0;
    std::size_t tips = 0;
    for (const auto& step : preorder(tree)) {
      ASSERT_EQ(index.position(i), step.position());
      EXPECT_EQ(index.depth(i), step.depth());
      EXPECT_EQ(index.isLastChild(i), step.is_last_child());
      EXPECT_EQ(index.tipsBefore(i), tips);
      const std::size_t up = index.parent(i);
      if (i == 0) {
        EXPECT_EQ(up, kNo);
        EXPECT_EQ(index.rootDistance(0), 0.0);
      } else {
        ASSERT_LT(up, i);
        EXPECT_EQ(index.position(up), tree.parent(step.position()));
        EXPECT_LE(index.end(i), index.end(up));
        EXPECT_EQ(index.rootDistance(i), index.rootDistance(up) + step.node().branchLength);
      }
      EXPECT_GT(index.end(i), i);
      std::size_t nodes = 0;
      std::size_t below = 0;
      for (const auto& inner : preorder(tree, step.position())) {
        ++nodes;
        below += inner.node().isInternal ? 0 : 1;
      }
      EXPECT_EQ(index.end(i) - i, nodes);
      EXPECT_EQ(index.tipsBefore(index.end(i)) - index.tipsBefore(i), below);
      if (!step.node().isInternal) {
        EXPECT_EQ(index.tipNode(tips++), i);
      }
      ++i;
    }
    EXPECT_EQ(index.tipCount(), tips);
  }
}

// Building the view is iterative: a caterpillar of 10^5 tips, 10^5 levels deep.
TEST(TreeIndex, CaterpillarOfAHundredThousandTipsNeedsNoStack) {
  const std::size_t kTips = 100000;
  PhyloTree tree;
  auto spine = tree.insert_before(tree.begin(), record("root", 0.0, true));
  for (std::size_t t = 0; t + 1 < kTips; ++t) {
    tree.add_child(spine, record("t" + std::to_string(t), 1.0, false));
    spine = tree.add_child(spine, record("node", 1.0, t + 2 < kTips));
  }
  const TreeIndex index(tree);
  ASSERT_EQ(index.tipCount(), kTips);
  const std::size_t last = index.tipNode(kTips - 1);
  EXPECT_EQ(last, index.size() - 1);
  EXPECT_EQ(index.depth(last), kTips - 1);
  EXPECT_EQ(index.rootDistance(last), static_cast<double>(kTips - 1));
  EXPECT_EQ(index.end(0), index.size());
  EXPECT_EQ(index.commonAncestor(index.tipNode(0), last), 0u);
  EXPECT_EQ(index.parent(last), last - 2);
}

}  // namespace
}  // namespace sylvara
