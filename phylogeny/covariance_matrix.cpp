#include "phylogeny/covariance_matrix.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tree_class/tree_index.h"

namespace sylvara {

namespace {

// A default stream writes a double as printf's "%g" with precision 6; the buffer holds the
// longest such text ("-1.79769e+308", "-nan").
constexpr int kSignificantDigits = 6;
constexpr std::size_t kTextBuffer = 32;

// Row i of M left of the diagonal: for each ancestor a of tip i and its child c on the path down
// to the tip, the tips of a's clade before c's share exactly the path down to a (a clade's tips
// are contiguous in tip order). Returns the diagonal entries in `diagonal`.
void writeSharedBranchLower(const TreeIndex& index, double* a, std::size_t lda,
                            std::vector<double>* diagonal) {
  for (std::size_t i = 0; i < index.tipCount(); ++i) {
    double* row = a + i * lda;
    const std::size_t tip = index.tipNode(i);
    for (std::size_t c = tip, up = index.parent(c); up != TreeIndex::kNoParent;
         c = up, up = index.parent(c)) {
      const double shared = index.rootDistance(up);
      for (std::size_t j = index.tipsBefore(up); j < index.tipsBefore(c); ++j) {
        row[j] = shared;
      }
    }
    row[i] = index.rootDistance(tip);
    diagonal->push_back(row[i]);
  }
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
  const TreeIndex index(tree);
  std::vector<double> s;
  assert(lda >= index.tipCount() && "the buffer must hold a row per tip");
  s.reserve(index.tipCount());
  writeSharedBranchLower(index, a, lda, &s);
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
