#include "phylogeny/tree_queries.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <vector>

#include "tree_class/tree_traversal.h"

namespace sylvara {

std::int32_t tipCount(const PhyloTree& tree) {
  std::int32_t count = 0;
  for (const TreeNode& node : tree) {
    count += node.isInternal ? 0 : 1;
  }
  return count;
}

std::vector<std::string> tipNames(const PhyloTree& tree) {
  std::vector<std::string> names;
  for (const TreeNode& node : tree) {
    if (!node.isInternal) {
      names.push_back(node.name);
    }
  }
  return names;
}

std::vector<PhyloTree::const_pre_order_iterator> tipPositions(const PhyloTree& tree) {
  std::vector<PhyloTree::const_pre_order_iterator> tips;
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    if (!it->isInternal) {
      tips.push_back(it);
    }
  }
  return tips;
}

std::vector<PhyloTree::pre_order_iterator> tipPositions(PhyloTree& tree) {
  std::vector<PhyloTree::pre_order_iterator> tips;
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    if (!it->isInternal) {
      tips.push_back(it);
    }
  }
  return tips;
}

std::vector<double> rootDistances(const PhyloTree& tree) {
  std::vector<double> tips;
  std::vector<double> path;  // path[d]: the distance of the open node at depth d
  for (const auto& it : preorder(tree)) {
    const std::size_t d = it.depth();
    path.resize(d + 1);
    path[d] = d == 0 ? 0.0 : path[d - 1] + it.node().branchLength;
    if (!it.node().isInternal) {
      tips.push_back(path[d]);
    }
  }
  return tips;
}

double rootDistance(const PhyloTree& tree, PhyloTree::const_position node) {
  assert(!node.is_null() && node != tree.end() && "root distance of a null or end position");
  std::vector<double> lengths;  // from the node upwards
  for (PhyloTree::const_position p = node; !tree.parent(p).is_null(); p = tree.parent(p)) {
    lengths.push_back(p->branchLength);
  }
  double sum = 0.0;
  for (auto length = lengths.rbegin(); length != lengths.rend(); ++length) {
    sum += *length;
  }
  return sum;
}

double rootDistance(const PhyloTree& tree, const std::string& name) {
  auto node = std::find_if(tree.begin(), tree.end(),
                           [&name](const TreeNode& record) { return record.name == name; });
  assert(node != tree.end() && "root distance of an unknown name");
  return node == tree.end() ? 0.0 : rootDistance(tree, node);
}

double height(const PhyloTree& tree) {
  double result = 0.0;
  for (double d : rootDistances(tree)) {
    result = std::max(result, d);
  }
  return result;
}

// ape's rule for is.ultrametric: the spread of the tips' distances relative to the tallest. A
// distance that is not finite (lengths whose sum overflows) leaves no spread to measure.
bool isUltrametric(const PhyloTree& tree) {
  const std::vector<double> d = rootDistances(tree);
  if (d.empty()) {
    return true;
  }
  double lowest = d.front();
  double highest = d.front();
  for (double x : d) {
    if (!std::isfinite(x)) {
      return false;
    }
    lowest = std::min(lowest, x);
    highest = std::max(highest, x);
  }
  return highest - lowest <= kUltrametricTolerance * highest;
}

std::int32_t polytomyCount(const PhyloTree& tree) {
  std::int32_t count = 0;
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    if (it->isInternal && tree.child_count(it) > 2) {
      ++count;
    }
  }
  return count;
}

}  // namespace sylvara
