#include "phylogeny/group_subtrees.h"

#include <cassert>
#include <cstddef>
#include <limits>
#include <utility>

#include "phylogeny/covariance_matrix.h"
#include "phylogeny/tree_queries.h"

namespace sylvara {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The tree in pre-order index form, with the kept part marked: a tip is kept when chosen, an
// internal node when some kept tip lies below it (so internal nodes left without tips, and
// chains of them, vanish in one pass instead of repeated sweeps).
class Marked {
 public:
  Marked(const PhyloTree& tree, const std::vector<bool>& keepTip) {
    std::vector<std::size_t> open;
    std::size_t tip = 0;
    for (auto it = tree.begin(); it != tree.end(); ++it) {
      const std::size_t index = node_.size();
      const auto parent = tree.parent(it);
      while (!open.empty() && node_[open.back()] != parent) {
        open.pop_back();
      }
      parent_.push_back(open.empty() ? kNone : open.back());
      node_.push_back(it);
      kept_.push_back(!it->isInternal && keepTip[tip]);
      tip += it->isInternal ? 0 : 1;
      open.push_back(index);
    }
    assert(tip == keepTip.size() && "one flag per tip");
    const std::size_t n = node_.size();
    firstChild_.assign(n, kNone);
    nextSibling_.assign(n, kNone);
    keptChildren_.assign(n, 0);
    onlyChild_.assign(n, kNone);
    // Children come after their parent in pre-order; walking backwards and prepending keeps
    // their order, and every subtree is complete before its parent is reached.
    for (std::size_t i = n; i-- > 1;) {
      const std::size_t p = parent_[i];
      nextSibling_[i] = firstChild_[p];
      firstChild_[p] = i;
      if (kept_[i] && node_[p]->isInternal) {
        kept_[p] = true;
        ++keptChildren_[p];
        onlyChild_[p] = i;
      }
    }
  }

  bool kept(std::size_t i) const { return kept_[i]; }
  const TreeNode& record(std::size_t i) const { return *node_[i]; }
  std::size_t keptChildren(std::size_t i) const { return keptChildren_[i]; }
  std::size_t firstChild(std::size_t i) const { return firstChild_[i]; }
  std::size_t nextSibling(std::size_t i) const { return nextSibling_[i]; }
  // An internal node that keeps exactly one child is merged into that child.
  bool merged(std::size_t i) const { return node_[i]->isInternal && keptChildren_[i] == 1; }
  std::size_t onlyChild(std::size_t i) const { return onlyChild_[i]; }

 private:
  std::vector<PhyloTree::const_pre_order_iterator> node_;
  std::vector<std::size_t> parent_;
  std::vector<bool> kept_;
  std::vector<std::size_t> firstChild_;
  std::vector<std::size_t> nextSibling_;
  std::vector<std::size_t> keptChildren_;
  std::vector<std::size_t> onlyChild_;
};

// The general path: copy the kept part, top down, with merged chains folded into their lowest
// node. A chain's lengths are added from the top, as repeated merging of the first single-child
// node in pre-order adds them.
PrunedTree copyKept(const PhyloTree& tree, const std::vector<bool>& keepTip) {
  PrunedTree result;
  if (tree.empty()) {
    return result;
  }
  const Marked marked(tree, keepTip);
  if (!marked.kept(0)) {
    return result;
  }
  std::size_t top = 0;
  bool replaced = false;
  while (marked.merged(top)) {
    top = marked.onlyChild(top);
    replaced = true;
  }
  TreeNode rootRecord = marked.record(top);
  if (replaced) {
    // The node that takes the root's place carries the root mark.
    rootRecord.isInternal = true;
    rootRecord.branchLength = 0.0;
    rootRecord.nodeId = 0;
    result.newRootIsPolytomy = marked.keptChildren(top) > 2;
  }
  PhyloTree& out = result.tree;
  std::vector<std::pair<std::size_t, PhyloTree::pre_order_iterator>> pending;
  pending.emplace_back(top, out.insert_before(out.begin(), rootRecord));
  while (!pending.empty()) {
    const auto [source, target] = pending.back();
    pending.pop_back();
    if (!marked.record(source).isInternal) {
      continue;
    }
    for (std::size_t c = marked.firstChild(source); c != kNone; c = marked.nextSibling(c)) {
      if (!marked.kept(c)) {
        continue;
      }
      double length = marked.record(c).branchLength;
      std::size_t lowest = c;
      while (marked.merged(lowest)) {
        lowest = marked.onlyChild(lowest);
        length = length + marked.record(lowest).branchLength;
      }
      TreeNode record = marked.record(lowest);
      record.branchLength = length;
      pending.emplace_back(lowest, out.add_child(target, std::move(record)));
    }
  }
  return result;
}

// The one-tip form: the tree that reading "(name:d);" gives, d being the node's root distance
// in the full tree as formatReal writes it, the tip holding the node's study data.
PrunedTree singleTip(const PhyloTree& tree, PhyloTree::const_position node) {
  TreeNode root;
  root.isInternal = true;
  root.nodeId = 0;
  root.name = "node";
  TreeNode tip;
  tip.isInternal = false;
  tip.nodeId = 1;
  tip.name = node->name;
  tip.branchLength = roundedBranchLength(rootDistance(tree, node));
  tip.effectSize = node->effectSize;
  tip.variance = node->variance;
  tip.groupCode = node->groupCode;
  PrunedTree result;
  result.tree.add_child(result.tree.insert_before(result.tree.begin(), root), tip);
  return result;
}

}  // namespace

PrunedTree pruneToTips(const PhyloTree& tree, const std::vector<bool>& keep) {
  std::size_t count = 0;
  std::size_t tip = 0;
  PhyloTree::const_pre_order_iterator only;
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    if (!it->isInternal) {
      assert(tip < keep.size() && "one flag per tip");
      if (keep[tip]) {
        ++count;
        only = it;
      }
      ++tip;
    }
  }
  if (count == 1) {
    return singleTip(tree, only);
  }
  return copyKept(tree, keep);
}

}  // namespace sylvara
