#include "phylogeny/covariance_matrix.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "phylogeny/tree_queries.h"

namespace sylvara {

namespace {

// A default stream writes a double as printf's "%g" with precision 6; the buffer holds the
// longest such text ("-1.79769e+308", "-nan").
constexpr int kSignificantDigits = 6;
constexpr std::size_t kTextBuffer = 32;

// An ancestor of the tip being placed: the tips below it occupy tip indices from firstTip on
// (a clade's tips are contiguous in pre-order).
struct Ancestor {
  PhyloTree::const_pre_order_iterator node;
  double distance;  // root distance, the lengths added from the root downwards
  std::size_t firstTip;
};

// One pre-order pass with an explicit stack of the open ancestors. For each tip i it calls
// visit(i, rootDistance, ancestors), the ancestors ordered from the root down to the parent.
// Every root distance is its parent's plus the node's own length, so the distances of all nodes
// cost O(n) and a tip's equals the entries it shares with itself.
template <typename Visit>
void forEachTip(const PhyloTree& tree, Visit&& visit) {
  std::vector<Ancestor> open;
  std::size_t tips = 0;
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    const auto parent = tree.parent(it);
    while (!open.empty() && open.back().node != parent) {
      open.pop_back();
    }
    const double distance = parent.is_null() ? 0.0 : open.back().distance + it->branchLength;
    if (!it->isInternal) {
      visit(tips, distance, open);
      ++tips;
    }
    if (!tree.first_child(it).is_null()) {
      open.push_back({it, distance, tips});
    }
  }
}

// Row i of M left of the diagonal: the tips j < i below ancestor k but not below ancestor k + 1
// share exactly the path down to ancestor k. Returns the diagonal entries in `diagonal`.
void writeSharedBranchLower(const PhyloTree& tree, double* a, std::size_t lda,
                            std::vector<double>* diagonal) {
  forEachTip(tree, [&](std::size_t i, double distance, const std::vector<Ancestor>& ancestors) {
    double* row = a + i * lda;
    for (std::size_t k = 0; k < ancestors.size(); ++k) {
      const std::size_t end = k + 1 < ancestors.size() ? ancestors[k + 1].firstTip : i;
      const double shared = ancestors[k].distance;
      for (std::size_t j = ancestors[k].firstTip; j < end; ++j) {
        row[j] = shared;
      }
    }
    row[i] = distance;
    diagonal->push_back(distance);
  });
}

}  // namespace

std::string formatReal(double x) {
  char text[kTextBuffer];
  std::snprintf(text, sizeof text, "%.*g", kSignificantDigits, x);
  return text;
}

double roundedBranchLength(double x) {
  char text[kTextBuffer];
  std::snprintf(text, sizeof text, "%.*g", kSignificantDigits, x);
  return std::strtod(text, nullptr);
}

void roundBranchLengths(PhyloTree& tree) {
  for (TreeNode& node : tree) {
    node.branchLength = roundedBranchLength(node.branchLength);
  }
}

std::vector<double> tipRootDistances(const PhyloTree& tree) {
  std::vector<double> distances;
  forEachTip(tree, [&](std::size_t, double distance, const std::vector<Ancestor>&) {
    distances.push_back(distance);
  });
  return distances;
}

std::vector<std::size_t> writeCovarianceLower(const PhyloTree& tree, const double* variances,
                                              double* a, std::size_t lda) {
  std::vector<double> s;
  const std::size_t tips = static_cast<std::size_t>(tipCount(tree));
  assert(lda >= tips && "the buffer must hold a row per tip");
  s.reserve(tips);
  writeSharedBranchLower(tree, a, lda, &s);
  const std::size_t n = s.size();
  std::vector<std::size_t> atRoot;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] == 0.0) {
      atRoot.push_back(i);
    }
  }
  if (!atRoot.empty()) {
    return atRoot;
  }
  std::vector<double> scale(n);
  for (std::size_t i = 0; i < n; ++i) {
    scale[i] = std::sqrt(variances[i]);
  }
  // R(i, j) = M(i, j) / mean(M(i, i), M(j, j)), then V(i, j) = (√vᵢ·R(i, j))·√vⱼ, the grouping
  // of (S·R)·S; the diagonal of M was saved in s before it is overwritten.
  for (std::size_t i = 0; i < n; ++i) {
    double* row = a + i * lda;
    const double si = s[i];
    const double scaleI = scale[i];
    for (std::size_t j = 0; j <= i; ++j) {
      row[j] = (scaleI * (row[j] / ((si + s[j]) / 2.0))) * scale[j];
    }
  }
  return atRoot;
}

}  // namespace sylvara
