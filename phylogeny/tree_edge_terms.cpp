#include "phylogeny/tree_edge_terms.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "tree_class/tree_index.h"

namespace sylvara {

namespace {

bool usableLength(double t) { return t >= 0.0 && t <= std::numeric_limits<double>::max(); }

// A Gaussian message about one node's value, as treeSolve passes it: a mean per column and a
// variance shared by all columns, kSilent when no tip speaks.
constexpr double kSilent = -1.0;

// Precision weighting of the message (x2, v2) into (x1, v1); an exact value (variance 0) stays.
// False when both are exact, which only a singular C gives.
bool combineInto(double* x1, double& v1, const double* x2, double v2, std::size_t p) {
  if (v2 == kSilent || v1 == 0.0) {
    return v2 != 0.0 || v1 != 0.0;
  }
  if (v1 == kSilent || v2 == 0.0) {
    for (std::size_t c = 0; c < p; ++c) {
      x1[c] = x2[c];
    }
    v1 = v2;
    return true;
  }
  const double sum = v1 + v2;
  const double toSecond = v1 / sum;
  for (std::size_t c = 0; c < p; ++c) {
    x1[c] += toSecond * (x2[c] - x1[c]);
  }
  v1 = v1 * (v2 / sum);
  return true;
}

// The cross-products pass names the tips of a singular C exactly as the solve does.
[[noreturn]] void throwTreeFault(const PhyloTree& tree, const std::vector<double>& tipExtension,
                                 std::size_t tip) {
  treeCrossProducts(tree, tipExtension, {}, 0);
  throw SingularTreeCovariance("the tree covariance is singular to working precision at tip " +
                                   std::to_string(tip + 1) + " in tip order",
                               static_cast<int>(tip), -1);
}

}  // namespace

TreeEdgeTerms treeEdgeTerms(const PhyloTree& tree, const std::vector<double>& tipExtension,
                            const std::vector<double>& z, int columns, const TipRows& rows) {
  assert(columns >= 0 && "a negative number of columns");
  assert(z.size() == tipExtension.size() * static_cast<std::size_t>(columns) &&
         "z must have one row of `columns` values per tip");
  const std::size_t p = static_cast<std::size_t>(columns);
  const std::size_t k = tipExtension.size();
  TreeEdgeTerms terms;
  terms.columns = p;
  if (tree.empty()) {
    assert(k == 0 && "tip data for an empty tree");
    return terms;
  }
  const TreeIndex index(tree);
  const std::size_t n = index.size();
  assert(index.tipCount() == k && "one entry of tip data per tip");
  terms.conductance.assign(n, 0.0);
  terms.projection.assign(n * p, 0.0);

  std::vector<double> above(n);
  std::vector<bool> isTip(n);
  for (std::size_t i = 0; i < n; ++i) {
    const TreeNode& node = index.node(i);
    isTip[i] = !node.isInternal;
    const double t = i == 0 ? 0.0 : node.branchLength;
    const double e = node.isInternal ? 0.0 : tipExtension[index.tipsBefore(i)];
    if (!usableLength(t) || !usableLength(e)) {
      throwTreeFault(tree, tipExtension, index.tipsBefore(i));
    }
    above[i] = t + e;
  }

  // Upward messages (x, V): the estimate of each node's value from the tips below it.
  std::vector<double> slot(n * p);
  std::vector<double> variance(n, kSilent);
  for (std::size_t i = n; i-- > 0;) {
    if (isTip[i]) {
      const std::size_t tip = index.tipsBefore(i);
      const std::size_t row = rows.row != nullptr ? (*rows.row)[tip] : tip;
      const double scale = rows.scale != nullptr ? (*rows.scale)[tip] : 1.0;
      for (std::size_t c = 0; c < p; ++c) {
        slot[i * p + c] = scale * z[c * k + row];
      }
      variance[i] = 0.0;
    }
    if (i > 0 && variance[i] != kSilent &&
        !combineInto(&slot[index.parent(i) * p], variance[index.parent(i)], &slot[i * p],
                     variance[i] + above[i], p)) {
      throwTreeFault(tree, tipExtension, index.tipsBefore(i));
    }
  }
  if (variance[0] == kSilent) {
    return terms;
  }
  if (variance[0] + above[0] == 0.0) {
    throwTreeFault(tree, tipExtension, 0);
  }
  if (isTip[0]) {
    // A root that is a tip hangs from the fixed value 0 by its extension alone.
    terms.conductance[0] = 1.0 / above[0];
    for (std::size_t c = 0; c < p; ++c) {
      terms.projection[c] = slot[c] / above[0];
    }
    return terms;
  }

  // Outside messages (m, O) from the root (fixed at 0) down; at each child, the contrast of its
  // two messages gives its terms before its slot takes the outside message.
  std::fill(slot.begin(), slot.begin() + static_cast<std::ptrdiff_t>(p), 0.0);
  variance[0] = above[0];
  std::vector<std::size_t> children;
  std::vector<double> suffix;
  std::vector<double> suffixVariance;
  std::vector<double> prefix(p);
  std::vector<double> message(p);
  for (std::size_t node = 0; node < n; ++node) {
    if (isTip[node] || variance[node] == kSilent) {
      continue;
    }
    children.clear();
    for (std::size_t c = node + 1; c < index.end(node); c = index.end(c)) {
      children.push_back(c);
    }
    const std::size_t m = children.size();
    suffix.assign((m + 1) * p, 0.0);
    suffixVariance.assign(m + 1, kSilent);
    for (std::size_t j = m; j-- > 0;) {
      const std::size_t c = children[j];
      for (std::size_t col = 0; col < p; ++col) {
        suffix[j * p + col] = suffix[(j + 1) * p + col];
      }
      suffixVariance[j] = suffixVariance[j + 1];
      if (variance[c] != kSilent && !combineInto(&suffix[j * p], suffixVariance[j], &slot[c * p],
                                                 variance[c] + above[c], p)) {
        throwTreeFault(tree, tipExtension, index.tipsBefore(c));
      }
    }
    for (std::size_t col = 0; col < p; ++col) {
      prefix[col] = slot[node * p + col];
    }
    double prefixVariance = variance[node];
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t c = children[j];
      if (variance[c] == kSilent) {
        continue;
      }
      const std::size_t tip = index.tipsBefore(c);
      message = prefix;
      double v = prefixVariance;
      if (!combineInto(message.data(), v, &suffix[(j + 1) * p], suffixVariance[j + 1], p)) {
        throwTreeFault(tree, tipExtension, tip);
      }
      v += above[c];
      const double total = variance[c] + v;
      if (!(total > 0.0)) {
        throwTreeFault(tree, tipExtension, tip);
      }
      if (!combineInto(prefix.data(), prefixVariance, &slot[c * p], variance[c] + above[c], p)) {
        throwTreeFault(tree, tipExtension, tip);
      }
      terms.conductance[c] = 1.0 / total;
      for (std::size_t col = 0; col < p; ++col) {
        terms.projection[c * p + col] = (slot[c * p + col] - message[col]) / total;
        slot[c * p + col] = message[col];
      }
      variance[c] = v;
    }
  }
  return terms;
}

}  // namespace sylvara
