#include "phylogeny/tree_gls.h"

#include <cassert>
#include <cmath>
#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "phylogeny/covariance_matrix.h"

namespace sylvara {

namespace {

// One open node of the walk. Below a node, with u the value at its parent, the subtree's tips
// contribute the quadratic form
//   B − u·aᵀ − a·uᵀ + pp·u·uᵀ   (soft: the node's own value is still free), or
//   B   with the node's value pinned to w   (pinned: a tip at zero distance fixes it),
// and the log-determinant logDet; a, w are `columns` long, B is columns × columns.
class Frames {
 public:
  explicit Frames(int columns)
      : p_(static_cast<std::size_t>(columns)), stride_(2 * p_ + p_ * p_) {}

  void open(std::size_t d) {
    if (d >= pp_.size()) {
      std::size_t size = pp_.size() < 64 ? 64 : 2 * pp_.size();
      while (size <= d) {
        size *= 2;
      }
      pp_.resize(size);
      logDet_.resize(size);
      pinTip_.resize(size);
      pinName_.resize(size);
      store_.resize(size * stride_);
    }
    pp_[d] = 0.0;
    logDet_[d] = 0.0;
    pinTip_[d] = -1;
    pinName_[d] = nullptr;
    double* f = a(d);
    for (std::size_t i = 0; i < stride_; ++i) {
      f[i] = 0.0;
    }
  }

  double* a(std::size_t d) { return store_.data() + d * stride_; }
  double* w(std::size_t d) { return a(d) + p_; }
  double* b(std::size_t d) { return a(d) + 2 * p_; }
  bool pinned(std::size_t d) const { return pinTip_[d] >= 0; }

  // A tip is a pinned node: its value is its row of z, and nothing lies below it.
  void tip(std::size_t d, int index, const std::string* name, const double* row) {
    pinTip_[d] = index;
    pinName_[d] = name;
    double* wd = w(d);
    for (std::size_t i = 0; i < p_; ++i) {
      wd[i] = row[i];
    }
  }

  // The branch of length t above node d. Pinned: the node's value is N(u, t), a tip-like term
  // (w − u)(w − u)ᵀ/t, so the node is soft from here on. Soft: Sherman–Morrison.
  void closeBranch(std::size_t d, double t) {
    if (t == 0.0) {
      return;
    }
    double* ad = a(d);
    double* bd = b(d);
    if (pinned(d)) {
      const double* wd = w(d);
      for (std::size_t i = 0; i < p_; ++i) {
        ad[i] = wd[i] / t;
      }
      for (std::size_t i = 0; i < p_; ++i) {
        for (std::size_t j = 0; j < p_; ++j) {
          bd[i * p_ + j] += wd[i] * ad[j];
        }
      }
      pp_[d] = 1.0 / t;
      logDet_[d] += std::log(t);
      pinTip_[d] = -1;
      return;
    }
    double tp = t * pp_[d];
    double f = 1.0 + tp;
    double g = t / f;
    for (std::size_t i = 0; i < p_; ++i) {
      for (std::size_t j = 0; j < p_; ++j) {
        bd[i * p_ + j] -= g * ad[i] * ad[j];
      }
    }
    for (std::size_t i = 0; i < p_; ++i) {
      ad[i] /= f;
    }
    pp_[d] /= f;
    logDet_[d] += std::log1p(tp);
  }

  // Hands child frame c to its parent frame d.
  void fold(std::size_t c, std::size_t d) {
    logDet_[d] += logDet_[c];
    if (pinned(c)) {
      if (pinned(d)) {
        // Equal rows of C. The walk goes on so that the pair reported is the one a
        // factorization in tip order meets first: the smallest later tip of any such pair.
        if (conflictTip_ < 0 || pinTip_[c] < conflictTip_) {
          conflictTip_ = pinTip_[c];
          conflictName_ = pinName_[c];
          partnerTip_ = pinTip_[d];
          partnerName_ = pinName_[d];
        }
        return;
      }
      // The parent's value is now fixed: what its soft part gathered so far is evaluated there.
      const double* wc = w(c);
      addEvaluated(b(d), a(d), pp_[d], wc);
      add(b(d), b(c), p_ * p_);
      double* ad = a(d);
      double* wd = w(d);
      for (std::size_t i = 0; i < p_; ++i) {
        ad[i] = 0.0;
        wd[i] = wc[i];
      }
      pp_[d] = 0.0;
      pinTip_[d] = pinTip_[c];
      pinName_[d] = pinName_[c];
    } else if (pinned(d)) {
      addEvaluated(b(d), a(c), pp_[c], w(d));
      add(b(d), b(c), p_ * p_);
    } else {
      pp_[d] += pp_[c];
      add(a(d), a(c), p_);
      add(b(d), b(c), p_ * p_);
    }
  }

  // The singular pair found by fold, if any: the later tip and the earliest tip it coincides
  // with, both in tip order.
  int conflictTip() const { return conflictTip_; }
  int partnerTip() const { return partnerTip_; }
  const std::string& conflictName() const { return *conflictName_; }
  const std::string& partnerName() const { return *partnerName_; }

  double pp(std::size_t d) const { return pp_[d]; }
  double logDet(std::size_t d) const { return logDet_[d]; }
  int pinTip(std::size_t d) const { return pinTip_[d]; }
  const std::string& pinName(std::size_t d) const { return *pinName_[d]; }

 private:
  static void add(double* to, const double* from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      to[i] += from[i];
    }
  }

  // to += −a·wᵀ − w·aᵀ + pp·w·wᵀ: a soft form evaluated at the value w.
  void addEvaluated(double* to, const double* av, double pp, const double* wv) const {
    for (std::size_t i = 0; i < p_; ++i) {
      for (std::size_t j = 0; j < p_; ++j) {
        to[i * p_ + j] += -av[i] * wv[j] - wv[i] * av[j] + pp * wv[i] * wv[j];
      }
    }
  }

  std::size_t p_;
  std::size_t stride_;
  std::vector<double> pp_;
  std::vector<double> logDet_;
  std::vector<int> pinTip_;
  std::vector<const std::string*> pinName_;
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
  const int onRoot = frames.pinned(0) ? frames.pinTip(0) : -1;
  if (frames.conflictTip() >= 0 && (onRoot < 0 || frames.conflictTip() < onRoot)) {
    throw SingularTreeCovariance(
        "tip \"" + frames.conflictName() + "\" lies at zero distance from tip \"" +
            frames.partnerName() + "\" on the tree, so the covariance matrix is singular",
        frames.conflictTip(), frames.partnerTip(), frames.conflictName(), frames.partnerName());
  }
  if (onRoot >= 0) {
    throw SingularTreeCovariance("tip \"" + frames.pinName(0) +
                                     "\" lies at zero distance from the root, so the "
                                     "covariance matrix is singular",
                                 onRoot, -1, frames.pinName(0), std::string());
  }
  const double* b = frames.b(0);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      result.product[i * p + j] = 0.5 * (b[i * p + j] + b[j * p + i]);
    }
  }
  result.logDeterminant = frames.logDet(0);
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
