#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "tree_class/phylo_tree.h"

namespace sylvara {

/// One indexed view of a phylogeny, computed once in one iterative pre-order pass, O(n) time
/// and memory at any depth. Nodes are numbered 0 .. size() − 1 in pre-order, so the subtree of
/// node i is the index range [i, end(i)) and a clade's tips are the contiguous tip-order range
/// [tipsBefore(i), tipsBefore(end(i))). Tip order is the order in which the pre-order walk meets
/// the tips (nodes whose isInternal is false). The view refers to the tree's nodes: it is valid
/// while the tree is unchanged in shape, and reads lengths only when it is built.
///
/// Invariants: parent(i) < i < end(i) ≤ end(parent(i)); depth(i) = depth(parent(i)) + 1;
/// rootDistance(i) = rootDistance(parent(i)) + the node's branch length, added in that order
/// (the root's is 0.0 and its own length never counts); tipNode is increasing.
class TreeIndex {
 public:
  /// The parent of the root.
  static constexpr std::size_t kNoParent = std::numeric_limits<std::size_t>::max();

  /// Indexes every node of the tree (an empty tree gives an empty view).
  explicit TreeIndex(const PhyloTree& tree);
  /// A view of a temporary would outlive the nodes it refers to.
  explicit TreeIndex(PhyloTree&&) = delete;

  /// Number of nodes.
  std::size_t size() const { return parent_.size(); }
  /// Number of tips.
  std::size_t tipCount() const { return tipNode_.size(); }

  /// The node's position in the tree.
  PhyloTree::const_pre_order_iterator position(std::size_t i) const { return node_[i]; }
  /// The node's record.
  const TreeNode& node(std::size_t i) const { return *node_[i]; }
  /// The parent's index; kNoParent for the root.
  std::size_t parent(std::size_t i) const { return i == 0 ? kNoParent : parent_[i]; }
  /// One past the last node of i's subtree: the subtree is [i, end(i)).
  std::size_t end(std::size_t i) const { return end_[i]; }
  /// Edges between the node and the root.
  std::size_t depth(std::size_t i) const { return depth_[i]; }
  /// The branch lengths from the root down to the node, as stored, added from the root down.
  double rootDistance(std::size_t i) const { return rootDistance_[i]; }

  /// True when node i lies in ancestor's subtree (ancestor itself included). O(1).
  bool contains(std::size_t ancestor, std::size_t i) const {
    return ancestor <= i && i < end_[ancestor];
  }
  /// True when no sibling follows the node (the root counts as a last child). O(1).
  bool isLastChild(std::size_t i) const { return i == 0 || end_[i] == end_[parent_[i]]; }
  /// The node index of tip t (tip order).
  std::size_t tipNode(std::size_t t) const { return tipNode_[t]; }
  /// Tips before node i in pre-order, for 0 ≤ i ≤ size(); node i's tips are those from
  /// tipsBefore(i) to tipsBefore(end(i)).
  std::size_t tipsBefore(std::size_t i) const { return tipsBefore_[i]; }
  /// The most recent common ancestor of nodes a ≤ b, by climbing from a: O(the climb).
  std::size_t commonAncestor(std::size_t a, std::size_t b) const;

 private:
  // Indices are held in 32 bits: a tree of 2^32 nodes would not fit in memory as a PhyloTree,
  // and the view of a tree of 10^6 tips stays near 32 bytes a node.
  using Index = std::uint32_t;

  std::vector<PhyloTree::const_pre_order_iterator> node_;
  std::vector<Index> parent_;  // the root's entry is unused
  std::vector<Index> end_;
  std::vector<Index> depth_;
  std::vector<double> rootDistance_;
  std::vector<Index> tipNode_;
  std::vector<Index> tipsBefore_;  // size() + 1 entries
};

}  // namespace sylvara
