#include "tree_class/tree_traversal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "tree_class/tree.h"

namespace sylvara {
namespace {

using IntTree = Tree<int>;

// What a walk reports about one node.
struct Seen {
  int value;
  std::size_t depth;
  bool leaf, first, last;
  bool operator==(const Seen& o) const {
    return std::tie(value, depth, leaf, first, last) ==
           std::tie(o.value, o.depth, o.leaf, o.first, o.last);
  }
};

template <typename Walk>
std::vector<Seen> record(Walk&& walk) {
  std::vector<Seen> out;
  for (const auto& it : walk) {
    out.push_back({it.node(), it.depth(), it.is_leaf(), it.is_first_child(), it.is_last_child()});
  }
  return out;
}

// The same facts from the container's own links, with the walk's top taken as an only child.
Seen expected(const IntTree& tree, IntTree::const_position p, IntTree::const_position top) {
  std::size_t depth = 0;
  for (auto n = p; n != top; n = tree.parent(n)) {
    ++depth;
  }
  return {*p, depth, tree.first_child(p).is_null(), depth == 0 || tree.prev_sibling(p).is_null(),
          depth == 0 || tree.next_sibling(p).is_null()};
}

// Pre-order by an explicit stack (children pushed last first), and post-order as the reverse of
// the pre-order that takes the children last first: the definitions, written independently.
std::vector<Seen> referenceWalk(const IntTree& tree, IntTree::const_position top, bool post) {
  std::vector<Seen> out;
  std::vector<IntTree::const_position> stack{top};
  while (!stack.empty()) {
    IntTree::const_position p = stack.back();
    stack.pop_back();
    out.push_back(expected(tree, p, top));
    std::vector<IntTree::const_position> children;
    for (auto c = tree.children(p).begin(); c != tree.children(p).end(); ++c) {
      children.push_back(c);
    }
    if (post) {
      stack.insert(stack.end(), children.begin(), children.end());
    } else {
      stack.insert(stack.end(), children.rbegin(), children.rend());
    }
  }
  if (post) {
    std::reverse(out.begin(), out.end());
  }
  return out;
}

// A random shape: each new node hangs below a random earlier one, so chains, single children
// and wide polytomies all occur. Values are the creation order.
IntTree randomTree(std::mt19937& rng, int nodes) {
  IntTree tree;
  std::vector<IntTree::pre_order_iterator> made{tree.insert_before(tree.begin(), 0)};
  for (int v = 1; v < nodes; ++v) {
    std::size_t parent = std::uniform_int_distribution<std::size_t>(0, made.size() - 1)(rng);
    made.push_back(tree.add_child(made[parent], v));
  }
  return tree;
}

TEST(TreeTraversal, WalksMatchTheirDefinitionsOnRandomTreesAndSubtrees) {
  std::mt19937 rng(17);
  for (int round = 0; round < 200; ++round) {
    const IntTree tree = randomTree(rng, std::uniform_int_distribution<int>(1, 40)(rng));
    SCOPED_TRACE(round);
    ASSERT_EQ(record(preorder(tree)), referenceWalk(tree, tree.begin(), false));
    ASSERT_EQ(record(postorder(tree)), referenceWalk(tree, tree.begin(), true));
    // The subtree of a random node, depths counted from it.
    auto top = std::next(tree.begin(), std::uniform_int_distribution<std::ptrdiff_t>(
                                           0, static_cast<std::ptrdiff_t>(tree.size()) - 1)(rng));
    ASSERT_EQ(record(preorder(tree, top)), referenceWalk(tree, top, false));
    ASSERT_EQ(record(postorder(tree, top)), referenceWalk(tree, top, true));
  }
}

TEST(TreeTraversal, SmallShapesInBothOrders) {
  // root 0 with children 1 (children 2, 3) and 4: the shape of ((a,b),c).
  IntTree tree;
  auto root = tree.insert_before(tree.begin(), 0);
  auto inner = tree.add_child(root, 1);
  tree.add_child(inner, 2);
  tree.add_child(inner, 3);
  tree.add_child(root, 4);
  const std::vector<Seen> pre = {{0, 0, false, true, true},
                                 {1, 1, false, true, false},
                                 {2, 2, true, true, false},
                                 {3, 2, true, false, true},
                                 {4, 1, true, false, true}};
  const std::vector<Seen> post = {pre[2], pre[3], pre[1], pre[4], pre[0]};
  EXPECT_EQ(record(preorder(tree)), pre);
  EXPECT_EQ(record(postorder(tree)), post);
  // A walk from inside the tree treats its top as the only child of nothing.
  EXPECT_EQ(record(preorder(tree, tree.last_child(root))),
            (std::vector<Seen>{{4, 0, true, true, true}}));

  EXPECT_TRUE(record(preorder(IntTree())).empty());
  EXPECT_TRUE(record(postorder(IntTree())).empty());
  IntTree single;
  single.insert_before(single.begin(), 7);
  EXPECT_EQ(record(postorder(single)), (std::vector<Seen>{{7, 0, true, true, true}}));
}

TEST(TreeTraversal, MutableWalksChangeRecordsAndGivePositions) {
  IntTree tree;
  auto root = tree.insert_before(tree.begin(), 1);
  tree.add_child(tree.add_child(root, 2), 3);
  for (const auto& it : postorder(tree)) {
    it.node() *= 10;
  }
  for (const auto& it : preorder(tree)) {
    if (!it.is_top()) {
      it.node() += *tree.parent(it.position());
    }
  }
  std::vector<int> values(tree.begin(), tree.end());
  EXPECT_EQ(values, (std::vector<int>{10, 30, 60}));
}

TEST(TreeTraversal, CaterpillarOfHundredThousandTipsNeedsNoStack) {
  constexpr int kTips = 100000;
  IntTree tree;
  auto inner = tree.insert_before(tree.begin(), -1);
  for (int i = 1; i < kTips; ++i) {
    tree.add_child(inner, i);
    inner = i + 1 < kTips ? tree.add_child(inner, -1) : tree.add_child(inner, kTips);
  }
  std::size_t steps = 0;
  std::size_t deepest = 0;
  int lastTip = 0;
  for (const auto& it : preorder(tree)) {
    ++steps;
    deepest = std::max(deepest, it.depth());
    lastTip = it.is_leaf() ? it.node() : lastTip;
  }
  EXPECT_EQ(steps, tree.size());
  EXPECT_EQ(deepest, static_cast<std::size_t>(kTips - 1));
  EXPECT_EQ(lastTip, kTips);
  steps = 0;
  deepest = 0;
  std::size_t lastDepth = 1;
  for (const auto& it : postorder(tree)) {
    ++steps;
    deepest = std::max(deepest, it.depth());
    lastDepth = it.depth();
  }
  EXPECT_EQ(steps, tree.size());
  EXPECT_EQ(deepest, static_cast<std::size_t>(kTips - 1));
  EXPECT_EQ(lastDepth, 0u);  // the root comes last
}

}  // namespace
}  // namespace sylvara
