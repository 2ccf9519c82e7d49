#include "phylogeny/covariance_matrix.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "phylogeny/tree_queries.h"
#include "tree_class/tree_traversal.h"

namespace sylvara {

namespace {

// A default stream writes a double as printf's "%g" with precision 6; the buffer holds the
// longest such text ("-1.79769e+308", "-nan").
constexpr int kSignificantDigits = 6;
constexpr std::size_t kTextBuffer = 32;

// The open ancestors of the tip being placed, by depth: their root distances (the lengths
// added from the root downwards, as rootDistances adds them) and the first tip below each (a
// clade's tips are contiguous in tip order).
struct Ancestors {
  std::vector<double> distance;
  std::vector<std::size_t> firstTip;
};

// One pre-order walk. For each tip i at depth d it calls visit(i, rootDistance, ancestors, d),
// ancestors 0 .. d − 1 being the path from the root down to the parent.
template <typename Visit>
void forEachTip(const PhyloTree& tree, Visit&& visit) {
  Ancestors open;
  std::size_t tips = 0;
  for (const auto& step : preorder(tree)) {
    const std::size_t d = step.depth();
    const double distance = d == 0 ? 0.0 : open.distance[d - 1] + step.node().branchLength;
    if (!step.node().isInternal) {
      visit(tips, distance, open, d);
      ++tips;
    }
    if (!step.is_leaf()) {
      open.distance.resize(d + 1);
      open.firstTip.resize(d + 1);
      open.distance[d] = distance;
      open.firstTip[d] = tips;
    }
  }
}

// Row i of M left of the diagonal: the tips j < i below ancestor k but not below ancestor k + 1
// share exactly the path down to ancestor k. Returns the diagonal entries in `diagonal`.
void writeSharedBranchLower(const PhyloTree& tree, double* a, std::size_t lda,
                            std::vector<double>* diagonal) {
  forEachTip(tree,
             [&](std::size_t i, double distance, const Ancestors& ancestors, std::size_t depth) {
               double* row = a + i * lda;
               for (std::size_t k = 0; k < depth; ++k) {
                 const std::size_t end = k + 1 < depth ? ancestors.firstTip[k + 1] : i;
                 const double shared = ancestors.distance[k];
                 for (std::size_t j = ancestors.firstTip[k]; j < end; ++j) {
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
