#include "phylogeny/tree_gls.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "phylogeny/covariance_matrix.h"

namespace sylvara {

namespace {

// One open node of the walk, in the form of Felsenstein's independent contrasts. With u the
// value at the node's parent, the tips below the node (their branches and the node's own
// included) contribute to the quadratic form and the log-determinant
//   R + (x − u)(x − u)ᵀ / V   and   logDet + ln V,
// where x (a row of `columns` values) is the generalised least-squares estimate of the node's
// value from the tips below, V its variance and R the form of the contrasts among them. Every
// update adds non-negative terms, so short branches under long ones lose no precision, and a
// variance of exactly 0 (a tip at zero distance from the node) needs no division.
class Frames {
 public:
  explicit Frames(int columns) : p_(static_cast<std::size_t>(columns)), stride_(p_ + p_ * p_) {}

  void open(std::size_t d) {
    if (d >= variance_.size()) {
      std::size_t size = variance_.size() < 64 ? 64 : 2 * variance_.size();
      while (size <= d) {
        size *= 2;
      }
      variance_.resize(size);
      logDet_.resize(size);
      zeroTip_.resize(size);
      zeroName_.resize(size);
      store_.resize(size * stride_);
    }
    variance_[d] = kEmpty;
    logDet_[d] = 0.0;
    double* f = x(d);
    for (std::size_t i = 0; i < stride_; ++i) {
      f[i] = 0.0;
    }
  }

  double* x(std::size_t d) { return store_.data() + d * stride_; }
  double* r(std::size_t d) { return x(d) + p_; }
  // Nothing below the node yet (or ever: an internal node without tips).
  bool empty(std::size_t d) const { return variance_[d] == kEmpty; }
  // The node's value is fixed by a tip at zero distance from it.
  bool pinned(std::size_t d) const { return variance_[d] == 0.0; }

  // A tip is its own estimate, exactly: variance 0 before its branch is added.
  void tip(std::size_t d, int index, const std::string* name, const double* row) {
    variance_[d] = 0.0;
    zeroTip_[d] = index;
    zeroName_[d] = name;
    double* xd = x(d);
    for (std::size_t i = 0; i < p_; ++i) {
      xd[i] = row[i];
    }
  }

  // The branch of length t above the node widens the estimate's variance.
  void closeBranch(std::size_t d, double t) {
    if (!empty(d)) {
      variance_[d] += t;
    }
  }

  // Hands child frame c to its parent frame d: the contrast δ = x_c − x_d has variance
  // s = V_c + V_d; it adds δδᵀ/s to R and ln s to the log-determinant, and the estimates merge
  // with weights 1/V.
  void fold(std::size_t c, std::size_t d) {
    if (empty(c)) {
      return;
    }
    double* xc = x(c);
    double* xd = x(d);
    double* rc = r(c);
    double* rd = r(d);
    if (empty(d)) {
      variance_[d] = variance_[c];
      logDet_[d] = logDet_[c];
      zeroTip_[d] = zeroTip_[c];
      zeroName_[d] = zeroName_[c];
      for (std::size_t i = 0; i < stride_; ++i) {
        xd[i] = xc[i];
      }
      return;
    }
    const double vc = variance_[c];
    const double vd = variance_[d];
    const double sum = vc + vd;
    if (sum == 0.0) {
      // Equal rows of C. The walk goes on so that the pair reported is the one a
      // factorization in tip order meets first: the smallest later tip of any such pair.
      if (conflictTip_ < 0 || zeroTip_[c] < conflictTip_) {
        conflictTip_ = zeroTip_[c];
        conflictName_ = zeroName_[c];
        partnerTip_ = zeroTip_[d];
        partnerName_ = zeroName_[d];
      }
      return;
    }
    logDet_[d] += logDet_[c] + std::log(sum);
    for (std::size_t i = 0; i < p_; ++i) {
      const double di = xc[i] - xd[i];
      for (std::size_t j = 0; j < p_; ++j) {
        rd[i * p_ + j] += rc[i * p_ + j] + di * (xc[j] - xd[j]) / sum;
      }
    }
    const double toChild = vd / sum;
    for (std::size_t i = 0; i < p_; ++i) {
      xd[i] += toChild * (xc[i] - xd[i]);
    }
    if (vd > 0.0 && vc == 0.0) {
      zeroTip_[d] = zeroTip_[c];
      zeroName_[d] = zeroName_[c];
    }
    // vc/sum ≤ 1 first: the product vd·vc overflows once both pass 1e154 (a huge τ² on the tips).
    variance_[d] = vd * (vc / sum);
  }

  // The singular pair found by fold, if any: the later tip and the earliest tip it coincides
  // with, both in tip order.
  int conflictTip() const { return conflictTip_; }
  int partnerTip() const { return partnerTip_; }
  const std::string& conflictName() const { return *conflictName_; }
  const std::string& partnerName() const { return *partnerName_; }

  double variance(std::size_t d) const { return variance_[d]; }
  double logDet(std::size_t d) const { return logDet_[d]; }
  int zeroTip(std::size_t d) const { return zeroTip_[d]; }
  const std::string& zeroName(std::size_t d) const { return *zeroName_[d]; }

 private:
  static constexpr double kEmpty = -1.0;

  std::size_t p_;
  std::size_t stride_;
  std::vector<double> variance_;
  std::vector<double> logDet_;
  std::vector<int> zeroTip_;  // valid while the variance is 0: the earliest tip pinning x
  std::vector<const std::string*> zeroName_;
  std::vector<double> store_;
  int conflictTip_ = -1;
  int partnerTip_ = -1;
  const std::string* conflictName_ = nullptr;
  const std::string* partnerName_ = nullptr;
};

bool usableLength(double t) { return t >= 0.0 && t <= std::numeric_limits<double>::max(); }

// The name of the tip at tip-order index `index`, for messages.
std::string tipName(const PhyloTree& tree, std::size_t index) {
  std::size_t seen = 0;
  for (const TreeNode& node : tree) {
    if (!node.isInternal && seen++ == index) {
      return node.name;
    }
  }
  return std::to_string(index + 1);
}

}  // namespace

TreeCrossProducts treeCrossProducts(const PhyloTree& tree, const std::vector<double>& tipExtension,
                                    const std::vector<double>& z, int columns) {
  assert(columns >= 0 && "a negative number of columns");
  assert(z.size() == tipExtension.size() * static_cast<std::size_t>(columns) &&
         "z must have one row of `columns` values per tip");
  const std::size_t p = static_cast<std::size_t>(columns);
  [[maybe_unused]] const std::size_t k = tipExtension.size();
  TreeCrossProducts result;
  result.columns = columns;
  result.product.assign(p * p, 0.0);
  if (tree.empty()) {
    assert(k == 0 && "tip data for an empty tree");
    return result;
  }

  Frames frames(columns);
  std::size_t depth = 0;
  int tipIndex = 0;
  PhyloTree::const_position node = tree.begin();
  frames.open(0);
  bool atRoot = false;
  while (!atRoot) {
    while (node->isInternal) {
      PhyloTree::const_position child = tree.first_child(node);
      if (child.is_null()) {
        break;
      }
      node = child;
      frames.open(++depth);
    }
    if (!node->isInternal) {
      assert(tree.first_child(node).is_null() && "a tip with children");
      assert(static_cast<std::size_t>(tipIndex) < k && "more tips than tip data");
      frames.tip(depth, tipIndex, &node->name, z.data() + static_cast<std::size_t>(tipIndex) * p);
      ++tipIndex;
    }
    // Climb while the finished node is its parent's last child.
    for (;;) {
      // The root's own length never counts, a tip's extension always does.
      double t = depth == 0 ? 0.0 : roundedBranchLength(node->branchLength);
      if (!usableLength(t)) {
        throw NumericalError("the branch above \"" + node->name +
                             "\" has a negative or infinite length; the tree pass needs "
                             "non-negative branch lengths");
      }
      if (!node->isInternal) {
        double e = tipExtension[static_cast<std::size_t>(tipIndex - 1)];
        if (!usableLength(e)) {
          throw NumericalError("tip \"" + node->name +
                               "\" has a negative or infinite added variance on the tree");
        }
        t += e;
      }
      frames.closeBranch(depth, t);
      if (depth == 0) {
        atRoot = true;
        break;
      }
      frames.fold(depth, depth - 1);
      --depth;
      PhyloTree::const_sibling_iterator next = tree.next_sibling(node);
      if (!next.is_null()) {
        node = next;
        frames.open(++depth);
        break;
      }
      node = tree.parent(node);
    }
  }
  assert(static_cast<std::size_t>(tipIndex) == k && "fewer tips than tip data");
  // A tip on the root has a zero row: a factorization in tip order meets it at that tip, so
  // whichever of the two faults comes first in tip order is the one reported.
  const int onRoot = frames.pinned(0) ? frames.zeroTip(0) : -1;
  if (frames.conflictTip() >= 0 && (onRoot < 0 || frames.conflictTip() < onRoot)) {
    throw SingularTreeCovariance(
        "tip \"" + frames.conflictName() + "\" lies at zero distance from tip \"" +
            frames.partnerName() + "\" on the tree, so the covariance matrix is singular",
        frames.conflictTip(), frames.partnerTip(), frames.conflictName(), frames.partnerName());
  }
  if (onRoot >= 0) {
    throw SingularTreeCovariance("tip \"" + frames.zeroName(0) +
                                     "\" lies at zero distance from the root, so the "
                                     "covariance matrix is singular",
                                 onRoot, -1, frames.zeroName(0), std::string());
  }
  if (frames.empty(0)) {
    return result;
  }
  // The root's value is 0: the form at u = 0.
  const double* x = frames.x(0);
  const double* r = frames.r(0);
  const double v = frames.variance(0);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      result.product[i * p + j] = r[i * p + j] + x[i] * x[j] / v;
    }
  }
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const double mean = 0.5 * (result.product[i * p + j] + result.product[j * p + i]);
      result.product[i * p + j] = result.product[j * p + i] = mean;
    }
  }
  result.logDeterminant = frames.logDet(0) + std::log(v);
  return result;
}

std::vector<double> tipRootDistancesLinear(const PhyloTree& tree) {
  std::vector<double> distances;
  if (tree.empty()) {
    return distances;
  }
  // distanceAt[d] is the root distance of the open node at depth d of the walk.
  std::vector<double> distanceAt = {0.0};
  PhyloTree::const_position node = tree.begin();
  std::size_t depth = 0;
  for (;;) {
    if (!node->isInternal) {
      distances.push_back(distanceAt[depth]);
    } else {
      PhyloTree::const_position child = tree.first_child(node);
      if (!child.is_null()) {
        node = child;
        ++depth;
        distanceAt.resize(depth + 1);
        distanceAt[depth] = distanceAt[depth - 1] + roundedBranchLength(node->branchLength);
        continue;
      }
    }
    for (;;) {
      if (depth == 0) {
        return distances;
      }
      PhyloTree::const_sibling_iterator next = tree.next_sibling(node);
      if (!next.is_null()) {
        node = next;
        distanceAt[depth] = distanceAt[depth - 1] + roundedBranchLength(node->branchLength);
        break;
      }
      node = tree.parent(node);
      --depth;
    }
  }
}

bool suitsTreePass(const PhyloTree& tree) {
  if (tree.empty()) {
    return false;
  }
  for (auto it = ++tree.begin(); it != tree.end(); ++it) {
    if (!usableLength(roundedBranchLength(it->branchLength))) {
      return false;
    }
  }
  std::vector<double> s = tipRootDistancesLinear(tree);
  if (s.empty()) {
    return false;
  }
  double lowest = s[0];
  double highest = s[0];
  for (double d : s) {
    lowest = std::min(lowest, d);
    highest = std::max(highest, d);
  }
  return lowest > 0.0 && (highest - lowest) <= kTreePassSpread * (highest + lowest);
}

TreeCrossProducts phylogeneticCrossProducts(const PhyloTree& tree,
                                            const std::vector<double>& variances, double tau2,
                                            const std::vector<double>& z, int columns) {
  const std::size_t p = static_cast<std::size_t>(columns);
  const std::vector<double> s = tipRootDistancesLinear(tree);
  assert(variances.size() == s.size() && "one variance per tip");
  assert(z.size() == s.size() * p && "one row of z per tip");
  std::vector<double> whitened(z.size());
  std::vector<double> extension(s.size());
  double logScale = 0.0;  // Σ ln(vᵢ/sᵢ) = ln det A²
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double v = variances[i];
    if (!(v > 0.0 && v <= std::numeric_limits<double>::max())) {
      throw NumericalError("tip \"" + tipName(tree, i) +
                           "\" has a sampling variance that is not a positive number, so the "
                           "phylogenetic covariance matrix is singular");
    }
    if (!(s[i] > 0.0)) {
      throw NumericalError("tip \"" + tipName(tree, i) +
                           "\" lies at root distance zero, so its phylogenetic correlation is "
                           "undefined");
    }
    const double ratio = s[i] / v;
    const double scale = std::sqrt(ratio);
    for (std::size_t j = 0; j < p; ++j) {
      whitened[i * p + j] = z[i * p + j] * scale;
    }
    extension[i] = tau2 * ratio;
    logScale -= std::log(ratio);
  }
  TreeCrossProducts result = treeCrossProducts(tree, extension, whitened, columns);
  result.logDeterminant += logScale;
  return result;
}

}  // namespace sylvara
