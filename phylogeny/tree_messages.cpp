#include "phylogeny/tree_messages.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "tree_class/tree_index.h"

namespace sylvara {

namespace {

bool usableLength(double t) { return t >= 0.0 && t <= std::numeric_limits<double>::max(); }

// The variance of a message that no tip speaks (nothing on that side of the tree).
constexpr double kSilent = -1.0;

// Precision weighting of the message (x2, v2) into (x1, v1), as the cross-products pass merges
// two estimates. A variance of exactly 0 is an exact value, which the combination keeps as it
// is. Returns false when both are exact, which only a singular C gives (equal rows, or a tip on
// the root).
bool combineInto(double* x1, double& v1, const double* x2, double v2, std::size_t p) {
  if (v2 == kSilent || v1 == 0.0) {
    return v2 != 0.0 || v1 != 0.0;
  }
  if (v1 == kSilent || v2 == 0.0) {
    std::copy(x2, x2 + p, x1);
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

// combineInto with the result written to `out` instead of over x1 (out may be x1): the
// downward pass forms each combination where it is kept, with no copy of x1 first.
bool combineOf(double* out, const double* x1, double& v1, const double* x2, double v2,
               std::size_t p) {
  if (v2 == kSilent || v1 == 0.0) {
    if (out != x1 && v1 != kSilent) {
      std::copy(x1, x1 + p, out);
    }
    return v2 != 0.0 || v1 != 0.0;
  }
  if (v1 == kSilent || v2 == 0.0) {
    std::copy(x2, x2 + p, out);
    v1 = v2;
    return true;
  }
  const double sum = v1 + v2;
  const double toSecond = v1 / sum;
  for (std::size_t c = 0; c < p; ++c) {
    out[c] = x1[c] + toSecond * (x2[c] - x1[c]);
  }
  v1 = v1 * (v2 / sum);
  return true;
}

// The passes meet what the cross-products pass reports: that pass, without columns, throws the
// same error naming the same tips. Should rounding make the two disagree (a variance that
// underflows to 0 in one order of merging and not in the other), the fault is still a singular
// C, named at the first tip below the node where the passes met it.
[[noreturn]] void throwTreeFault(const PhyloTree& tree, const std::vector<double>& tipExtension,
                                 std::size_t tip) {
  treeCrossProducts(tree, tipExtension, {}, 0);
  throw SingularTreeCovariance("the tree covariance is singular to working precision at tip " +
                                   std::to_string(tip + 1) + " in tip order",
                               static_cast<int>(tip), -1);
}

// Tip `tip`'s row of the k × p columns z, read through `rows`, into out[0 .. p).
void readTip(const std::vector<double>& z, std::size_t k, std::size_t p, const TipRows& rows,
             std::size_t tip, double* out) {
  const std::size_t row = rows.row != nullptr ? (*rows.row)[tip] : tip;
  const double scale = rows.scale != nullptr ? (*rows.scale)[tip] : 1.0;
  for (std::size_t c = 0; c < p; ++c) {
    out[c] = scale * z[c * k + row];
  }
}

// The length above each node: the root's own never counts, a tip's extension always does.
std::vector<double> lengthsAbove(const PhyloTree& tree, const TreeIndex& index,
                                 const std::vector<double>& tipExtension) {
  const std::size_t n = index.size();
  std::vector<double> above(n);
  for (std::size_t i = 0; i < n; ++i) {
    const TreeNode& node = index.node(i);
    const double t = i == 0 ? 0.0 : node.branchLength;
    const double e = node.isInternal ? 0.0 : tipExtension[index.tipsBefore(i)];
    if (!usableLength(t) || !usableLength(e)) {
      throwTreeFault(tree, tipExtension, index.tipsBefore(i));
    }
    above[i] = t + e;
  }
  return above;
}

}  // namespace

TreeCrossProducts treeCrossProducts(const PhyloTree& tree, const TreeIndex& index,
                                    const std::vector<double>& tipExtension,
                                    const std::vector<double>& z, int columns,
                                    const TipRows& rows) {
  const std::size_t p = static_cast<std::size_t>(columns);
  const std::size_t k = tipExtension.size();
  assert(z.size() == k * p && "z must have one row of `columns` values per tip");
  const std::size_t n = index.size();
  if (n < 2 || !index.node(0).isInternal) {
    return treeCrossProducts(tree, tipExtension, z, columns, {}, rows);
  }
  const std::vector<double> above = lengthsAbove(tree, index, tipExtension);
  TreeCrossProducts result;
  result.columns = columns;
  result.product.assign(p * p, 0.0);
  // Written before read, as treeMessages's slots.
  const std::unique_ptr<double[]> slots(new double[n * p]);
  double* const slot = slots.get();
  std::vector<double> variance(n, kSilent);
  std::vector<double> delta(p);
  double logDet = 0.0;
  for (std::size_t i = n; i-- > 1;) {
    if (!index.node(i).isInternal) {
      readTip(z, k, p, rows, index.tipsBefore(i), slot + i * p);
      variance[i] = 0.0;
    }
    if (variance[i] == kSilent) {
      continue;
    }
    const std::size_t up = index.parent(i);
    const double child = variance[i] + above[i];
    double* x = slot + up * p;
    const double* y = slot + i * p;
    if (variance[up] == kSilent) {
      std::copy(y, y + p, x);
      variance[up] = child;
      continue;
    }
    const double sum = variance[up] + child;
    if (sum == 0.0) {
      throwTreeFault(tree, tipExtension, index.tipsBefore(i));
    }
    const double toChild = variance[up] / sum;
    for (std::size_t c = 0; c < p; ++c) {
      delta[c] = y[c] - x[c];
      x[c] += toChild * delta[c];
    }
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t b = a; b < p; ++b) {
        result.product[a * p + b] += delta[a] * delta[b] / sum;
      }
    }
    logDet += std::log(sum);
    // child/sum ≤ 1 first: the product of two huge variances overflows.
    variance[up] = variance[up] * (child / sum);
  }
  if (variance[0] == kSilent) {
    return result;
  }
  if (variance[0] == 0.0) {
    throwTreeFault(tree, tipExtension, index.tipsBefore(0));
  }
  for (std::size_t a = 0; a < p; ++a) {
    for (std::size_t b = a; b < p; ++b) {
      const double value = result.product[a * p + b] + slot[a] * slot[b] / variance[0];
      result.product[a * p + b] = result.product[b * p + a] = value;
    }
  }
  result.logDeterminant = logDet + std::log(variance[0]);
  return result;
}

void treeMessages(const PhyloTree& tree, const std::vector<double>& tipExtension,
                  const std::vector<double>& z, std::size_t p, const TipRows& rows,
                  const MessageVisitor& visit) {
  treeMessages(tree, TreeIndex(tree), tipExtension, z, p, rows, visit);
}

void treeMessages(const PhyloTree& tree, const TreeIndex& index,
                  const std::vector<double>& tipExtension, const std::vector<double>& z,
                  std::size_t p, const TipRows& rows, const MessageVisitor& visit) {
  assert(z.size() == tipExtension.size() * p && "z must have one row of `columns` values per tip");
  assert((rows.scale == nullptr || rows.scale->size() == tipExtension.size()) &&
         (rows.row == nullptr || rows.row->size() == tipExtension.size()) && "a row per tip");
  const std::size_t k = tipExtension.size();
  if (tree.empty()) {
    assert(k == 0 && "tip data for an empty tree");
    return;
  }
  const std::size_t n = index.size();
  assert(index.tipCount() == k && "one entry of tip data per tip");

  const std::vector<double> above = lengthsAbove(tree, index, tipExtension);
  std::vector<bool> isTip(n);
  for (std::size_t i = 0; i < n; ++i) {
    isTip[i] = !index.node(i).isInternal;
  }

  // Upward: each node's slot holds the message about its value from the tips below it. A slot
  // is written before it is read (a silent node's never is), so none is cleared first: with
  // many columns the clearing alone would cost as much as a pass.
  const std::unique_ptr<double[]> slots(new double[n * p]);
  double* const slot = slots.get();
  std::vector<double> variance(n, kSilent);
  for (std::size_t i = n; i-- > 0;) {
    if (isTip[i]) {
      readTip(z, k, p, rows, index.tipsBefore(i), slot + i * p);
      variance[i] = 0.0;
    }
    if (i > 0 && variance[i] != kSilent &&
        !combineInto(slot + index.parent(i) * p, variance[index.parent(i)], slot + i * p,
                     variance[i] + above[i], p)) {
      throwTreeFault(tree, tipExtension, index.tipsBefore(i));
    }
  }
  if (variance[0] == kSilent) {
    return;
  }
  if (variance[0] + above[0] == 0.0) {
    throwTreeFault(tree, tipExtension, 0);
  }

  // Downward: a node's slot is overwritten by its outside message once its children have taken
  // their upward ones. A root that is a tip hangs from the fixed value by its extension alone.
  std::vector<double> message(p, 0.0);
  if (isTip[0]) {
    const NodeMessages root{0, 0, true, slot, 0.0, message.data(), above[0]};
    if (!visit(root)) {
      throwTreeFault(tree, tipExtension, 0);
    }
    return;
  }
  std::fill(slot, slot + p, 0.0);
  variance[0] = above[0];
  std::vector<std::size_t> children;
  std::vector<double> suffix;
  std::vector<double> suffixVariance;
  std::vector<double> prefix(p);
  for (std::size_t node = 0; node < n; ++node) {
    if (isTip[node] || variance[node] == kSilent) {
      continue;
    }
    children.clear();
    for (std::size_t c = node + 1; c < index.end(node); c = index.end(c)) {
      children.push_back(c);
    }
    const std::size_t m = children.size();
    // suffix j: what children j .. m − 1 say about the node's value; a silent suffix's values
    // are never read.
    if (suffix.size() < (m + 1) * p) {
      suffix.resize((m + 1) * p);
    }
    suffixVariance.assign(m + 1, kSilent);
    for (std::size_t j = m; j-- > 0;) {
      const std::size_t c = children[j];
      suffixVariance[j] = suffixVariance[j + 1];
      if (variance[c] == kSilent) {
        if (suffixVariance[j] != kSilent) {
          std::copy(suffix.data() + (j + 1) * p, suffix.data() + (j + 2) * p,
                    suffix.data() + j * p);
        }
      } else if (!combineOf(suffix.data() + j * p, suffix.data() + (j + 1) * p, suffixVariance[j],
                            slot + c * p, variance[c] + above[c], p)) {
        throwTreeFault(tree, tipExtension, index.tipsBefore(c));
      }
    }
    std::copy(slot + node * p, slot + node * p + p, prefix.begin());
    double prefixVariance = variance[node];
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t c = children[j];
      if (variance[c] == kSilent) {
        continue;
      }
      const std::size_t tip = index.tipsBefore(c);
      double v = prefixVariance;
      if (!combineOf(message.data(), prefix.data(), v, suffix.data() + (j + 1) * p,
                     suffixVariance[j + 1], p)) {
        throwTreeFault(tree, tipExtension, tip);
      }
      v += above[c];
      if (!combineInto(prefix.data(), prefixVariance, slot + c * p, variance[c] + above[c], p)) {
        throwTreeFault(tree, tipExtension, tip);
      }
      const NodeMessages here{c, tip, isTip[c], slot + c * p, variance[c], message.data(), v};
      if (!visit(here)) {
        throwTreeFault(tree, tipExtension, tip);
      }
      if (!isTip[c]) {
        std::copy(message.begin(), message.end(), slot + c * p);
        variance[c] = v;
      }
    }
  }
}

// (C⁻¹z)_i = (z_i − E[z_i | z_−i]) / Var(z_i | z_−i): at a tip, the outside message of the two
// passes is the conditional law of its value given the other tips.
std::vector<double> treeSolve(const PhyloTree& tree, const std::vector<double>& tipExtension,
                              const std::vector<double>& z, int columns, const TipRows& rows) {
  return treeSolve(tree, TreeIndex(tree), tipExtension, z, columns, rows);
}

std::vector<double> treeSolve(const PhyloTree& tree, const TreeIndex& index,
                              const std::vector<double>& tipExtension, const std::vector<double>& z,
                              int columns, const TipRows& rows) {
  assert(columns >= 0 && "a negative number of columns");
  const std::size_t p = static_cast<std::size_t>(columns);
  const std::size_t k = tipExtension.size();
  std::vector<double> result(k * p);
  treeMessages(tree, index, tipExtension, z, p, rows, [&](const NodeMessages& at) {
    if (!at.isTip) {
      return true;
    }
    if (!(at.outsideVariance > 0.0)) {
      return false;
    }
    for (std::size_t c = 0; c < p; ++c) {
      result[c * k + at.tip] = (at.up[c] - at.outside[c]) / at.outsideVariance;
    }
    return true;
  });
  return result;
}

}  // namespace sylvara
