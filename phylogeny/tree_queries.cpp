#include "phylogeny/tree_queries.h"

#include <cassert>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace sylvara {
namespace {

using ConstPosition = PhyloTree::const_pre_order_iterator;

// A tip's root distance as a top-down running sum, with a bound on how far the upward sum
// (the one every result is defined by) can lie from it.
//
// Both sums approximate the exact path length S = Σ b. The top-down sum T_k = fl(T_{k-1} + b_k)
// errs by at most Σ_k u|T_k|/(1-u) (u = 2^-53, one rounding per addition); the upward sum of d
// terms errs by at most γ_d Σ|b| with γ_d = d·u/(1 - d·u) (recursive summation). So
// |upward - T| <= Σ u|T_k|/(1-u) + γ_d Σ|b|. The bound is computed in floating point itself,
// hence the relative margin, and gradual underflow loses up to denorm_min per addition.
struct TipEstimate {
  ConstPosition tip;
  double low;   // the upward sum is at least this
  double high;  // and at most this
};

std::vector<TipEstimate> estimateTips(const PhyloTree& tree) {
  constexpr double kU = std::numeric_limits<double>::epsilon() / 2;
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  constexpr double kMargin = 1.0 + 1e-6;
  struct Frame {
    double sum;       // T, the top-down sum
    double error;     // Σ u|T_k|/(1-u)
    double absolute;  // Σ |b|
  };
  std::vector<TipEstimate> tips;
  if (tree.empty()) {
    return tips;
  }
  std::vector<Frame> path{{0.0, 0.0, 0.0}};
  ConstPosition node = tree.begin();
  auto enter = [&path](ConstPosition child, std::size_t depth) {
    const Frame& up = path[depth - 1];
    double b = child->branchLength;
    double sum = up.sum + b;
    Frame frame{sum, up.error + kU * std::fabs(sum) / (1 - kU), up.absolute + std::fabs(b)};
    if (path.size() <= depth) {
      path.push_back(frame);
    } else {
      path[depth] = frame;
    }
  };
  std::size_t depth = 0;
  for (;;) {
    if (!node->isInternal) {
      const Frame& f = path[depth];
      double d = static_cast<double>(depth);
      double gamma = d * kU / (1 - d * kU);
      double bound = (f.error + gamma * f.absolute) * kMargin + (2 * d + 2) * kTiny;
      tips.push_back({node, std::nextafter(f.sum - bound, -HUGE_VAL),
                      std::nextafter(f.sum + bound, HUGE_VAL)});
    }
    ConstPosition child = tree.first_child(node);
    if (!child.is_null()) {
      node = child;
      enter(node, ++depth);
      continue;
    }
    while (!node.is_null() && tree.next_sibling(node).is_null()) {
      node = tree.parent(node);
      --depth;
    }
    if (node.is_null()) {
      break;
    }
    node = tree.next_sibling(node);
    enter(node, depth);
  }
  return tips;
}

bool bounded(const TipEstimate& t) { return std::isfinite(t.low) && std::isfinite(t.high); }

}  // namespace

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

double rootDistance(const PhyloTree& tree, PhyloTree::const_position node) {
  assert(!node.is_null() && node != tree.end() && "root distance of a null or end position");
  double sum = 0.0;
  for (ConstPosition p = node; !tree.parent(p).is_null(); p = tree.parent(p)) {
    sum += p->branchLength;
  }
  return sum;
}

double rootDistance(const PhyloTree& tree, const std::string& name) {
  ConstPosition node = findNode(tree, name);
  assert((node == tree.end() || node->name == name) && "root distance of an unknown name");
  return node == tree.end() ? 0.0 : rootDistance(tree, node);
}

// Only tips that the bounds cannot rule out as the tallest are walked exactly, and the fold
// over them keeps the rule "replace only when strictly larger", so the value is the one of a
// walk over every tip.
double height(const PhyloTree& tree) {
  std::vector<TipEstimate> tips = estimateTips(tree);
  double floor = -HUGE_VAL;
  for (const TipEstimate& t : tips) {
    if (bounded(t) && t.low > floor) {
      floor = t.low;
    }
  }
  double result = 0.0;
  for (const TipEstimate& t : tips) {
    if (!bounded(t) || t.high >= floor) {
      double d = rootDistance(tree, t.tip);
      if (d > result) {
        result = d;
      }
    }
  }
  return result;
}

// Every tip is compared with the first tip's exact upward distance d0, as |d0 - d| > 1e-15.
// fl(d0 - y) is monotone in y, so evaluating that test at both ends of a tip's bound decides
// the tip whenever both ends agree; only the others are walked exactly. On a tree whose tips
// lie clearly apart this is one linear pass; on a truly ultrametric tree the bounds usually
// exceed 1e-15 and most tips are walked (O(depth) each, n log n for real trees).
bool isUltrametric(const PhyloTree& tree) {
  std::vector<TipEstimate> tips = estimateTips(tree);
  if (tips.empty()) {
    return true;
  }
  const double d0 = rootDistance(tree, tips.front().tip);
  std::vector<ConstPosition> open;
  for (std::size_t i = 1; i < tips.size(); ++i) {
    const TipEstimate& t = tips[i];
    if (!bounded(t) || !std::isfinite(d0)) {
      open.push_back(t.tip);
      continue;
    }
    double atHigh = d0 - t.high;  // the smallest difference over the bound
    double atLow = d0 - t.low;    // the largest
    if (atHigh > kUltrametricTolerance || atLow < -kUltrametricTolerance) {
      return false;
    }
    if (!(atLow <= kUltrametricTolerance && atHigh >= -kUltrametricTolerance)) {
      open.push_back(t.tip);
    }
  }
  for (ConstPosition tip : open) {
    if (std::fabs(d0 - rootDistance(tree, tip)) > kUltrametricTolerance) {
      return false;
    }
  }
  return true;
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

PhyloTree::const_pre_order_iterator findNode(const PhyloTree& tree, const std::string& name) {
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    if (it->name == name) {
      return it;
    }
  }
  return tree.begin();
}

PhyloTree::pre_order_iterator findNode(PhyloTree& tree, const std::string& name) {
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    if (it->name == name) {
      return it;
    }
  }
  return tree.begin();
}

}  // namespace sylvara
