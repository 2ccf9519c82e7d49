#include "phylogeny/branch_transform.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "tree_class/tree_index.h"
#include "tree_class/tree_traversal.h"

namespace sylvara {

namespace {

// The new length of node i's branch (i > 0) from the heights of the unchanged tree.
double transformedLength(const TreeIndex& index, std::size_t i, BranchTransform transform,
                         double theta, double height) {
  const double a = index.rootDistance(index.parent(i));
  const double b = index.rootDistance(i);
  const double length = index.node(i).branchLength;
  switch (transform) {
    case BranchTransform::kLambda:
      // The tip keeps its root distance b: its parent now lies at λ·a.
      return index.node(i).isInternal ? theta * length : std::max(0.0, b - theta * a);
    case BranchTransform::kKappa:
      return length > 0.0 ? std::pow(length, theta) : 0.0;
    case BranchTransform::kDelta:
      // Heights over T, so that large heights and δ neither overflow; the correlation is the
      // same for any scale.
      return height > 0.0 ? std::pow(b / height, theta) - std::pow(a / height, theta) : 0.0;
    case BranchTransform::kOrnsteinUhlenbeck:
      // e^{2α(b−T)} − e^{2α(a−T)} without the cancellation of two near numbers.
      return std::exp(2.0 * theta * (a - height)) * std::expm1(2.0 * theta * (b - a));
  }
  return length;
}

}  // namespace

PhyloTree transformedTree(const PhyloTree& tree, BranchTransform transform, double theta) {
  PhyloTree result = tree;
  if (result.size() == 0) {
    return result;
  }
  const TreeIndex index(tree);
  double height = 0.0;
  for (std::size_t t = 0; t < index.tipCount(); ++t) {
    height = std::max(height, index.rootDistance(index.tipNode(t)));
  }
  std::size_t i = 0;
  for (const auto& step : preorder(result)) {
    if (i > 0) {
      step.node().branchLength = transformedLength(index, i, transform, theta, height);
    }
    ++i;
  }
  if (transform != BranchTransform::kOrnsteinUhlenbeck) {
    return result;
  }
  PhyloTree lifted;
  TreeNode root = *tree.begin();
  root.branchLength = 0.0;
  lifted.insert_before(lifted.end(), root);
  PhyloTree::pre_order_iterator child = lifted.add_child_subtree(lifted.begin(), result.begin());
  child->branchLength = std::exp(-2.0 * theta * height);
  return lifted;
}

double largestLambda(const PhyloTree& tree) {
  if (tree.size() == 0) {
    return std::numeric_limits<double>::infinity();
  }
  const TreeIndex index(tree);
  double largest = std::numeric_limits<double>::infinity();
  for (std::size_t t = 0; t < index.tipCount(); ++t) {
    const std::size_t tip = index.tipNode(t);
    const double parent = index.rootDistance(index.parent(tip));
    if (tip > 0 && parent > 0.0) {
      largest = std::min(largest, index.rootDistance(tip) / parent);
    }
  }
  return largest;
}

}  // namespace sylvara
