#include "phylogeny/group_subtrees.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <limits>
#include <utility>

#include "phylogeny/covariance_matrix.h"
#include "tree_class/tree_index.h"

namespace sylvara {

namespace {

constexpr std::size_t kUnplaced = std::numeric_limits<std::size_t>::max();

// The one-tip form: the tree that reading "(name:d);" gives, d being the tip's root distance in
// the full tree as formatReal writes it, the tip holding the node's study data.
PrunedTree singleTip(const TreeNode& node, double rootDistance) {
  TreeNode root;
  root.isInternal = true;
  root.nodeId = 0;
  root.name = "node";
  TreeNode tip;
  tip.isInternal = false;
  tip.nodeId = 1;
  tip.name = node.name;
  tip.branchLength = roundedBranchLength(rootDistance);
  tip.effectSize = node.effectSize;
  tip.variance = node.variance;
  tip.groupCode = node.groupCode;
  PrunedTree result;
  result.tree.add_child(result.tree.insert_before(result.tree.begin(), root), tip);
  return result;
}

// The kept part of the tree for tips at nodes `tips` (increasing; the root may lead them, as its
// own ancestor with every tip): the tips and the most recent common ancestors of neighbours, which
// are exactly the nodes left with two or more children; every other node of the paths between them
// is merged into the kept node below it, the lengths of the chain added from its top, as merging
// the first single-child node in pre-order again and again adds them. A kept node hangs below the
// first kept node its climb to the root meets, and that climb is the chain merged into its branch.
// `slot` (one entry per node of the index, all kUnplaced) marks the kept nodes while the copy is
// made and is left as it was found.
PrunedTree copyKept(const TreeIndex& index, const std::vector<std::size_t>& tips,
                    std::vector<std::size_t>& kept, std::vector<std::size_t>& slot) {
  kept = tips;
  for (std::size_t t = 0; t + 1 < tips.size(); ++t) {
    kept.push_back(index.commonAncestor(tips[t], tips[t + 1]));
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());

  PrunedTree result;
  PhyloTree& out = result.tree;
  // The first kept node in pre-order is the ancestor of all the others: the new root.
  const std::size_t top = kept.front();
  TreeNode rootRecord = index.node(top);
  if (index.parent(top) != TreeIndex::kNoParent) {
    // The node that takes the root's place carries the root mark.
    rootRecord.isInternal = true;
    rootRecord.branchLength = 0.0;
    rootRecord.nodeId = 0;
  }
  std::vector<PhyloTree::pre_order_iterator> placed(kept.size());
  placed[0] = out.insert_before(out.begin(), rootRecord);
  slot[top] = 0;
  std::size_t topChildren = 0;
  std::vector<std::size_t> chain;
  for (std::size_t k = 1; k < kept.size(); ++k) {
    const std::size_t node = kept[k];
    chain.clear();
    std::size_t above = node;
    for (; slot[above] == kUnplaced; above = index.parent(above)) {
      chain.push_back(above);
    }
    double length = index.node(chain.back()).branchLength;
    for (std::size_t c = chain.size() - 1; c-- > 0;) {
      length = length + index.node(chain[c]).branchLength;
    }
    TreeNode record = index.node(node);
    record.branchLength = length;
    placed[k] = out.add_child(placed[slot[above]], std::move(record));
    topChildren += slot[above] == 0 ? 1 : 0;
    slot[node] = k;
  }
  for (std::size_t node : kept) {
    slot[node] = kUnplaced;
  }
  result.newRootIsPolytomy = index.parent(top) != TreeIndex::kNoParent && topChildren > 2;
  return result;
}

}  // namespace

std::vector<PrunedTree> pruneToGroups(const PhyloTree& tree,
                                      const std::vector<std::vector<std::size_t>>& groups) {
  std::vector<PrunedTree> result;
  result.reserve(groups.size());
  if (tree.empty()) {
    result.resize(groups.size());
    return result;
  }
  const TreeIndex index(tree);
  std::vector<std::size_t> tips;
  std::vector<std::size_t> kept;
  std::vector<std::size_t> slot(index.size(), kUnplaced);
  for (const std::vector<std::size_t>& group : groups) {
    if (group.empty()) {
      result.emplace_back();
      continue;
    }
    if (group.size() == 1) {
      result.push_back(singleTip(index.node(index.tipNode(group[0])),
                                 index.rootDistance(index.tipNode(group[0]))));
      continue;
    }
    tips.clear();
    for (std::size_t t : group) {
      assert(t < index.tipCount() && (tips.empty() || index.tipNode(t) > tips.back()) &&
             "tips in increasing tip order");
      tips.push_back(index.tipNode(t));
    }
    result.push_back(copyKept(index, tips, kept, slot));
  }
  return result;
}

PrunedTree pruneToTips(const PhyloTree& tree, const std::vector<bool>& keep) {
  std::vector<std::size_t> tips;
  for (std::size_t i = 0; i < keep.size(); ++i) {
    if (keep[i]) {
      tips.push_back(i);
    }
  }
  return std::move(pruneToGroups(tree, {tips}).front());
}

PhyloTree pruneKeepingRoot(const PhyloTree& tree, const std::vector<bool>& keep) {
  const TreeIndex index(tree);
  assert(keep.size() == index.tipCount() && "one flag per tip");
  // The root leads the kept nodes, so the copy never drops it for a descendant.
  std::vector<std::size_t> nodes{0};
  for (std::size_t t = 0; t < keep.size(); ++t) {
    if (keep[t] && index.tipNode(t) != 0) {
      nodes.push_back(index.tipNode(t));
    }
  }
  if (nodes.size() == 1 && !(index.tipCount() == 1 && keep[0])) {
    return PhyloTree();
  }
  std::vector<std::size_t> kept;
  std::vector<std::size_t> slot(index.size(), kUnplaced);
  return std::move(copyKept(index, nodes, kept, slot).tree);
}

}  // namespace sylvara
