#include "phylogeny/tree_queries.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <vector>

#include "tree_class/tree_index.h"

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
  const TreeIndex index(tree);
  std::vector<double> tips(index.tipCount());
  for (std::size_t t = 0; t < tips.size(); ++t) {
    tips[t] = index.rootDistance(index.tipNode(t));
  }
  return tips;
}

double rootDistance(const PhyloTree& tree, PhyloTree::const_position node) {
  assert(!node.is_null() && node != tree.end() && "root distance of a null or end position");
  const TreeIndex index(tree);
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (index.position(i) == node) {
      return index.rootDistance(i);
    }
  }
  assert(false && "a node of the tree");
  return 0.0;
}

double rootDistance(const PhyloTree& tree, const std::string& name) {
  const TreeIndex index(tree);
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (index.node(i).name == name) {
      return index.rootDistance(i);
    }
  }
  assert(false && "root distance of an unknown name");
  return 0.0;
}

double height(const PhyloTree& tree) { return height(rootDistances(tree)); }

double height(const std::vector<double>& rootDistances) {
  double result = 0.0;
  for (double d : rootDistances) {
    result = std::max(result, d);
  }
  return result;
}

bool isUltrametric(const PhyloTree& tree) { return isUltrametric(rootDistances(tree)); }

// ape's rule for is.ultrametric: the spread of the tips' distances relative to the tallest. A
// distance that is not finite (lengths whose sum overflows) leaves no spread to measure.
bool isUltrametric(const std::vector<double>& d) {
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
