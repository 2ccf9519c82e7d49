/*
 * Exercises the Tree container through its public interface, first with small hand-checked shapes,
 * then with random edits mirrored in a flat model, and last with a very deep tree. Contents are
 * compared as (value, depth) pairs in pre-order, while TreeAccess checks the links underneath,
 * because a tree can read correctly forwards and still have a bad back link. Most tests start from
 * smallTree and find nodes by pre-order index, which shifts with every insertion or removal.
 */
#include "tree_class/tree.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/tree_class/tree_invariants.h"
#include "tree_class/phylo_tree.h"

namespace sylvara {
namespace {

using IntTree = Tree<int>;
using Entry = std::pair<int, std::size_t>;  // value, depth
using Flat = std::vector<Entry>;

// Being a macro, it makes a failure report the line of the calling test.
#define EXPECT_INVARIANTS(tree) EXPECT_EQ(TreeAccess::violation(tree), "")

// Value and depth together fix the shape: 2 after 1 is its child in {1, 1}, {2, 2} but its sibling
// in {1, 1}, {2, 1}.
Flat flatten(const IntTree& tree) {
  Flat out;
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    out.emplace_back(*it, tree.depth(it));
  }
  return out;
}

// Counts in pre-order from the root at 0. The index must not exceed the size; an index equal to it
// gives end().
IntTree::pre_order_iterator nth(IntTree& tree, std::size_t index) {
  auto it = tree.begin();
  for (std::size_t i = 0; i < index; ++i) {
    ++it;
  }
  return it;
}

// root 0 with children 1 (children 2, 3) and 4: the shape of ((a,b),c).
IntTree smallTree() {
  // The values equal the pre-order positions, so nth(tree, i) holds i until the first change.
  IntTree tree;
  auto root = tree.insert_before(tree.begin(), 0);
  auto inner = tree.add_child(root, 1);
  tree.add_child(inner, 2);
  tree.add_child(inner, 3);
  tree.add_child(root, 4);
  return tree;
}

TEST(Tree, EmptyTreeHasNoNodes) {
  IntTree tree;
  EXPECT_EQ(tree.size(), 0u);
  EXPECT_TRUE(tree.empty());
  EXPECT_TRUE(tree.begin() == tree.end());
  EXPECT_INVARIANTS(tree);
  const IntTree& view = tree;
  EXPECT_TRUE(view.begin() == view.end());
}

TEST(Tree, InsertBeforeBeginOfEmptyTreeCreatesTheRoot) {
  IntTree tree;
  auto root = tree.insert_before(tree.begin(), 7);
  EXPECT_INVARIANTS(tree);
  EXPECT_EQ(tree.size(), 1u);
  EXPECT_TRUE(root == tree.begin());
  EXPECT_EQ(*root, 7);
  EXPECT_EQ(tree.depth(root), 0u);
  EXPECT_TRUE(tree.parent(root).is_null());
  EXPECT_TRUE(tree.next_sibling(root).is_null());
  EXPECT_TRUE(tree.prev_sibling(root).is_null());
  EXPECT_EQ(tree.child_count(root), 0u);
  EXPECT_TRUE(tree.children(root).begin() == tree.children(root).end());
  EXPECT_TRUE(++tree.begin() == tree.end());
}

TEST(Tree, ChildrenKeepTheOrderTheyWereAdded) {
  IntTree tree;
  auto root = tree.insert_before(tree.begin(), 0);
  auto a = tree.add_child(root, 1);
  auto b = tree.add_child(root, 2);
  auto c = tree.add_child(root, 3);
  EXPECT_INVARIANTS(tree);
  EXPECT_EQ(tree.child_count(root), 3u);
  std::vector<int> seen;
  for (int value : tree.children(root)) {
    seen.push_back(value);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(tree.next_sibling(a) == b);
  // Past the last child comes the end of root's child range, which still knows its parent.
  // Insertion at such an end appends a child.
  EXPECT_TRUE(tree.next_sibling(c) == tree.children(root).end());
  EXPECT_TRUE(tree.next_sibling(c).range_parent() == root);
  EXPECT_TRUE(tree.first_child(root) == a);
  EXPECT_TRUE(tree.last_child(root) == c);
  EXPECT_TRUE(tree.prev_sibling(b) == a);
  EXPECT_TRUE(tree.prev_sibling(a).is_null());
  EXPECT_TRUE(tree.parent(b) == root);
  EXPECT_EQ(tree.depth(b), 1u);
  EXPECT_TRUE(tree.first_child(a).is_null());
}

TEST(Tree, PreOrderVisitsNodeBeforeChildrenInOrder) {
  IntTree tree = smallTree();
  EXPECT_EQ(flatten(tree), (Flat{{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 1}}));
  const IntTree& view = tree;
  std::vector<int> values(view.begin(), view.end());
  EXPECT_EQ(values, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Tree, EraseRemovesSubtreeAndReturnsTheNodeAfterIt) {
  IntTree tree = smallTree();
  auto after = tree.erase(nth(tree, 1));
  EXPECT_INVARIANTS(tree);
  EXPECT_EQ(*after, 4);
  EXPECT_EQ(flatten(tree), (Flat{{0, 0}, {4, 1}}));

  IntTree other = smallTree();
  after = other.erase(nth(other, 3));  // the last child of an inner node: next is its uncle
  EXPECT_INVARIANTS(other);
  EXPECT_EQ(*after, 4);
  // With 3 gone the order is 0, 1, 2, 4, so index 3 now means the node 4.
  after = other.erase(nth(other, 3));  // the last node of the tree
  EXPECT_INVARIANTS(other);
  EXPECT_TRUE(after == other.end());
  after = other.erase(other.begin());
  EXPECT_INVARIANTS(other);
  EXPECT_TRUE(after == other.end());
  EXPECT_TRUE(other.empty());
  other.insert_before(other.begin(), 9);  // an emptied tree takes a new root
  EXPECT_INVARIANTS(other);
  EXPECT_EQ(flatten(other), (Flat{{9, 0}}));
}

TEST(Tree, CopiesAreDeepAndIndependent) {
  Tree<std::string> tree;
  auto root = tree.insert_before(tree.begin(), "root");
  tree.add_child(tree.add_child(root, "inner"), "leaf");
  Tree<std::string> copy(tree);
  EXPECT_INVARIANTS(copy);
  *++copy.begin() = "changed";
  EXPECT_EQ(*++tree.begin(), "inner");

  Tree<std::string> assigned;
  assigned.insert_before(assigned.begin(), "old");
  // The target already holds a node, which the assignment must drop rather than keep beside the
  // new root.
  assigned = tree;
  EXPECT_INVARIANTS(assigned);
  EXPECT_EQ(std::vector<std::string>(assigned.begin(), assigned.end()),
            (std::vector<std::string>{"root", "inner", "leaf"}));
  const Tree<std::string>& same = assigned;
  // Self-assignment through a reference: clearing the target before reading the source would lose
  // all three nodes.
  assigned = same;
  EXPECT_INVARIANTS(assigned);
  EXPECT_EQ(assigned.size(), 3u);

  // Each tree has its own head, and the root's sibling links point at it. A move or swap must
  // therefore retie the root to its new owner's head, which the invariant check verifies.
  Tree<std::string> moved(std::move(assigned));
  EXPECT_INVARIANTS(moved);
  EXPECT_INVARIANTS(assigned);  // NOLINT(bugprone-use-after-move): a moved-from tree is empty
  EXPECT_TRUE(assigned.empty());
  EXPECT_EQ(moved.size(), 3u);
  assigned = std::move(moved);
  EXPECT_INVARIANTS(assigned);
  EXPECT_EQ(assigned.size(), 3u);

  Tree<std::string> empty;
  assigned.swap(empty);
  EXPECT_INVARIANTS(assigned);
  EXPECT_INVARIANTS(empty);
  EXPECT_TRUE(assigned.empty());
  EXPECT_EQ(*empty.begin(), "root");
}

TEST(Tree, SubtreeCopyAddChildSubtreeAndReplaceCopyDeeply) {
  IntTree tree = smallTree();
  IntTree part = tree.subtree_copy(nth(tree, 1));
  EXPECT_INVARIANTS(part);
  EXPECT_EQ(flatten(part), (Flat{{1, 0}, {2, 1}, {3, 1}}));

  // Copying a node under one of its own descendants must not chase its own copy.
  auto leaf = nth(tree, 2);
  tree.add_child_subtree(leaf, tree.begin());
  EXPECT_INVARIANTS(tree);
  // The copy holds the five nodes as they stood before the call, so the size goes from five to
  // ten, and the copied root lands at depth 3 under the 2 at depth 2.
  EXPECT_EQ(flatten(tree),
            (Flat{{0, 0}, {1, 1}, {2, 2}, {0, 3}, {1, 4}, {2, 5}, {3, 5}, {4, 4}, {3, 2}, {4, 1}}));

  IntTree small = smallTree();
  auto fresh = small.replace(nth(small, 1), part.begin());  // from another tree
  EXPECT_INVARIANTS(small);
  EXPECT_EQ(*fresh, 1);
  EXPECT_EQ(flatten(small), (Flat{{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 1}}));
  // The source lies inside the subtree being replaced, so it has to be copied before that subtree
  // is destroyed. Nodes 1 and 2 disappear and 3 moves up to depth 1.
  small.replace(nth(small, 1), nth(small, 3));  // a node by its own descendant
  EXPECT_INVARIANTS(small);
  EXPECT_EQ(flatten(small), (Flat{{0, 0}, {3, 1}, {4, 1}}));
  small.replace(small.begin(), nth(small, 2));  // the root by its child
  EXPECT_INVARIANTS(small);
  EXPECT_EQ(flatten(small), (Flat{{4, 0}}));
}

TEST(Tree, InsertBeforePlacesAPreviousSiblingOrAppendsAtRangeEnd) {
  IntTree tree = smallTree();
  tree.insert_before(nth(tree, 4), 8);
  EXPECT_INVARIANTS(tree);
  tree.insert_before(nth(tree, 1), 9);
  EXPECT_INVARIANTS(tree);
  // The 9 has shifted the later positions by one, so index 2 is now the node 1, and 5 becomes its
  // last child after 3.
  tree.insert_before(tree.children(nth(tree, 2)).end(), 5);
  EXPECT_INVARIANTS(tree);
  EXPECT_EQ(flatten(tree), (Flat{{0, 0}, {9, 1}, {1, 1}, {2, 2}, {3, 2}, {5, 2}, {8, 1}, {4, 1}}));
}

// The container against a flat model: (value, depth) pairs in pre-order, where a subtree is
// the run of entries deeper than its first.
std::size_t subtreeEnd(const Flat& flat, std::size_t i) {
  // For depths 0, 1, 2, 2, 1 and i = 1 the scan stops at 4, the first later entry that is no
  // deeper than entry 1. The result is one past the subtree, or flat.size() when it runs to the
  // end.
  std::size_t j = i + 1;
  while (j < flat.size() && flat[j].second > flat[i].second) {
    ++j;
  }
  return j;
}

// Returns a copy of the subtree at from, shifted so that its first entry sits at depth. Moving 1
// with children 2 and 3 from depth 1 to depth 3 gives {1, 3}, {2, 4}, {3, 4}.
Flat moved(const Flat& flat, std::size_t from, std::size_t depth) {
  Flat part(flat.begin() + from, flat.begin() + subtreeEnd(flat, from));
  std::size_t base = flat[from].second;
  for (Entry& e : part) {
    // Subtracting first cannot wrap the unsigned value, as no entry of the run is shallower than
    // base.
    e.second = e.second - base + depth;
  }
  return part;
}

TEST(Tree, RandomMutationsMatchAFlatModel) {
  // The fixed seed makes a failing round and step repeatable with the same standard library; the
  // distributions may draw differently in another.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 40; ++round) {
    IntTree tree;
    Flat model;
    int next = 0;
    tree.insert_before(tree.begin(), next);
    model.emplace_back(next++, 0);
    for (int step = 0; step < 60; ++step) {
      SCOPED_TRACE(testing::Message() << "round " << round << " step " << step);
      std::size_t i = std::uniform_int_distribution<std::size_t>(0, model.size() - 1)(rng);
      std::size_t k = std::uniform_int_distribution<std::size_t>(0, model.size() - 1)(rng);
      int op = std::uniform_int_distribution<int>(0, 6)(rng);
      // Above 40 nodes, adding and grafting turn into erasing. Replacing and inserting before a
      // node still go on, so 40 is not a hard limit.
      if (model.size() > 40 && op <= 2) {
        op = 3;  // keep the trees small
      }
      switch (op) {
        case 0:
        case 1: {
          tree.add_child(nth(tree, i), next);
          model.insert(model.begin() + subtreeEnd(model, i), Entry(next++, model[i].second + 1));
          break;
        }
        case 2: {
          // Taken before either side changes, because k may be i itself or one of its ancestors,
          // and the insertion would then alter the run being copied.
          Flat part = moved(model, k, model[i].second + 1);
          tree.add_child_subtree(nth(tree, i), nth(tree, k));
          model.insert(model.begin() + subtreeEnd(model, i), part.begin(), part.end());
          break;
        }
        case 3: {
          if (i == 0) {
            break;  // erasing the root would end the round
          }
          auto after = tree.erase(nth(tree, i));
          std::size_t end = subtreeEnd(model, i);
          // Must be read before the model shrinks. Afterwards entry i is the one that followed the
          // erased run, which is what erase has to return, unless the run reached the end.
          bool last = end == model.size();
          model.erase(model.begin() + i, model.begin() + end);
          EXPECT_TRUE(last ? after == tree.end() : *after == model[i].first);
          break;
        }
        case 4: {
          // The copy takes over the depth of i, not one more, since it stands in i's place. It is
          // made first because k may lie within the run erased below.
          Flat part = moved(model, k, model[i].second);
          tree.replace(nth(tree, i), nth(tree, k));
          std::size_t end = subtreeEnd(model, i);
          model.erase(model.begin() + i, model.begin() + end);
          model.insert(model.begin() + i, part.begin(), part.end());
          break;
        }
        case 5: {
          // A tree has one top-level node, so the root cannot be given a sibling.
          if (i == 0) {
            break;
          }
          tree.insert_before(nth(tree, i), next);
          model.insert(model.begin() + i, Entry(next++, model[i].second));
          break;
        }
        case 6: {
          // Copies, empties and restores the tree. The model stays as it is, so any loss in
          // copying or assigning shows in the comparison below.
          IntTree copy(tree);
          tree = IntTree();
          tree = copy;
          break;
        }
      }
      // Links are checked before flatten follows them, and the assertions end the test at the
      // first mismatch, since later steps would only build on a tree that no longer matches the
      // model.
      ASSERT_EQ(TreeAccess::violation(tree), "");
      ASSERT_EQ(flatten(tree), model);
    }
  }
}

TEST(Tree, CaterpillarOfHundredThousandTipsNeedsNoDeepStack) {
  constexpr int kTips = 100000;
  PhyloTree tree;
  TreeNode record;
  record.isInternal = true;
  auto inner = tree.insert_before(tree.begin(), record);
  // Each pass hangs one tip on the spine and extends it by an inner node, except the last, which
  // adds a second tip. That makes kTips tips and kTips - 1 inner nodes, with the deepest tip at
  // depth kTips - 1.
  for (int i = 1; i < kTips; ++i) {
    TreeNode tip;
    tip.name = "t" + std::to_string(i);
    tree.add_child(inner, tip);
    if (i + 1 < kTips) {
      inner = tree.add_child(inner, record);
    } else {
      tree.add_child(inner, tip);
    }
  }
  EXPECT_EQ(tree.size(), static_cast<std::size_t>(2 * kTips - 1));
  EXPECT_EQ(tree.depth(tree.last_child(inner)), static_cast<std::size_t>(kTips - 1));

  // From here on copying, walking, assigning, erasing and clearing all meet about 100000 levels,
  // where one nested call per level could exhaust the stack.
  PhyloTree copy(tree);
  EXPECT_INVARIANTS(copy);
  std::size_t walked = 0;
  for (auto it = copy.begin(); it != copy.end(); ++it) {
    ++walked;
  }
  EXPECT_EQ(walked, copy.size());
  PhyloTree assigned;
  assigned = copy;
  // The root's first child is the tip t1, so its copy is a single node. The last child carries the
  // rest of the spine, and erasing it leaves just the root and t1.
  PhyloTree part = assigned.subtree_copy(assigned.first_child(assigned.begin()));
  EXPECT_EQ(part.size(), 1u);
  assigned.erase(assigned.last_child(assigned.begin()));
  EXPECT_EQ(assigned.size(), 2u);
  copy.clear();
  EXPECT_TRUE(copy.empty());
}

}  // namespace
}  // namespace sylvara
