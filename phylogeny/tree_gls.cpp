#include "phylogeny/tree_gls.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "phylogeny/covariance_matrix.h"

namespace sylvara {

namespace {

// One open node of the walk, in the form of Felsenstein's independent contrasts. With u the
// value at the node's parent, the tips below the node (their branches and the node's own
// included) contribute to the quadratic form and the log-determinant
//   R + (x − u)(x − u)ᵀ / V   and   logDet + ln V,
// where x is the generalised least-squares estimate of the node's value from the tips below,
// V its variance and R the form of the contrasts among them. x and R cover the p dense columns
// and then the groups present below the node, in increasing order (an absent group's estimate
// and products are exactly 0); R is square over those columns and only its upper triangle is
// kept. Every update adds non-negative terms, so short branches under long ones lose no
// precision, and a variance of exactly 0 (a tip at zero distance from the node) needs no
// division.
struct Frame {
  static constexpr double kEmpty = -1.0;

  double variance = kEmpty;
  double logDet = 0.0;
  int zeroTip = -1;  // valid while the variance is 0: the earliest tip pinning x
  const std::string* zeroName = nullptr;
  std::vector<std::size_t> groups;
  std::vector<double> x;
  std::vector<double> r;

  // Nothing below the node yet (or ever: an internal node without tips).
  bool empty() const { return variance == kEmpty; }

  void swapContents(Frame& other) {
    std::swap(variance, other.variance);
    std::swap(logDet, other.logDet);
    std::swap(zeroTip, other.zeroTip);
    std::swap(zeroName, other.zeroName);
    groups.swap(other.groups);
    x.swap(other.x);
    r.swap(other.r);
  }
};

// A finished frame keeps buffers up to this many doubles for its next node; larger ones are
// released, so that a deep walk holds large buffers only on the open path.
constexpr std::size_t kKeptBuffer = 4096;

class Frames {
 public:
  explicit Frames(std::size_t columns) : p_(columns) {}

  void open(std::size_t d) {
    if (d >= frames_.size()) {
      frames_.resize(std::max<std::size_t>(64, 2 * frames_.size()));
    }
    Frame& f = frames_[d];
    f.variance = Frame::kEmpty;
    f.logDet = 0.0;
    f.groups.clear();
  }

  Frame& at(std::size_t d) { return frames_[d]; }

  // A tip is its own estimate, exactly: variance 0 before its branch is added.
  void tip(std::size_t d, int index, const std::string* name, const double* row,
           const std::size_t* group, double groupValue) {
    Frame& f = frames_[d];
    f.variance = 0.0;
    f.zeroTip = index;
    f.zeroName = name;
    const std::size_t width = p_ + (group != nullptr ? 1 : 0);
    f.x.assign(row, row + p_);
    if (group != nullptr) {
      f.groups.push_back(*group);
      f.x.push_back(groupValue);
    }
    f.r.assign(width * width, 0.0);
  }

  // The branch of length t above the node widens the estimate's variance.
  void closeBranch(std::size_t d, double t) {
    Frame& f = frames_[d];
    if (!f.empty()) {
      f.variance += t;
    }
  }

  // Hands child frame c to its parent frame d: the contrast δ = x_c − x_d has variance
  // s = V_c + V_d; it adds δδᵀ/s to R and ln s to the log-determinant, and the estimates merge
  // with weights 1/V.
  void fold(std::size_t c, std::size_t d) {
    Frame& child = frames_[c];
    Frame& parent = frames_[d];
    if (child.empty()) {
      return;
    }
    if (parent.empty()) {
      parent.swapContents(child);
      release(child);
      return;
    }
    const double vc = child.variance;
    const double vd = parent.variance;
    const double sum = vc + vd;
    if (sum == 0.0) {
      // Equal rows of C. The walk goes on so that the pair reported is the one a
      // factorization in tip order meets first: the smallest later tip of any such pair.
      if (conflictTip_ < 0 || child.zeroTip < conflictTip_) {
        conflictTip_ = child.zeroTip;
        conflictName_ = child.zeroName;
        partnerTip_ = parent.zeroTip;
        partnerName_ = parent.zeroName;
      }
      release(child);
      return;
    }
    merge(child, parent, sum);
    parent.logDet += child.logDet + std::log(sum);
    if (vd > 0.0 && vc == 0.0) {
      parent.zeroTip = child.zeroTip;
      parent.zeroName = child.zeroName;
    }
    // vc/sum ≤ 1 first: the product vd·vc overflows once both pass 1e154 (a huge τ² on the tips).
    parent.variance = vd * (vc / sum);
    release(child);
  }

  // The singular pair found by fold, if any: the later tip and the earliest tip it coincides
  // with, both in tip order.
  int conflictTip() const { return conflictTip_; }
  int partnerTip() const { return partnerTip_; }
  const std::string& conflictName() const { return *conflictName_; }
  const std::string& partnerName() const { return *partnerName_; }

 private:
  // R and x of the parent become those over the union U of both frames' groups:
  // R_d + (R_c + δδᵀ/s) and x_d + (V_d/s)·(x_c − x_d), absent entries taken as 0. The result is
  // written where it fits without moving: into the parent's buffers when U is its own set, the
  // child's when U is the child's, a scratch frame otherwise.
  void merge(Frame& child, Frame& parent, double sum) {
    const std::size_t p = p_;
    Frame* target = &parent;
    if (!child.groups.empty() || !parent.groups.empty()) {
      unite(child.groups, parent.groups);
      if (united_.size() != parent.groups.size()) {
        target = united_.size() == child.groups.size() ? &child : &scratch_;
      }
    } else {
      united_.clear();
    }
    const std::size_t width = p + united_.size();
    // Where each column of U lies in the child's and the parent's frames (kAbsent: not there).
    inChild_.resize(width);
    inParent_.resize(width);
    for (std::size_t i = 0; i < p; ++i) {
      inChild_[i] = i;
      inParent_[i] = i;
    }
    locate(child.groups, inChild_);
    locate(parent.groups, inParent_);
    const std::size_t childWidth = p + child.groups.size();
    const std::size_t parentWidth = p + parent.groups.size();
    xc_.resize(width);
    xd_.resize(width);
    delta_.resize(width);
    for (std::size_t i = 0; i < width; ++i) {
      xc_[i] = inChild_[i] == kAbsent ? 0.0 : child.x[inChild_[i]];
      xd_[i] = inParent_[i] == kAbsent ? 0.0 : parent.x[inParent_[i]];
      delta_[i] = xc_[i] - xd_[i];
    }
    if (target == &scratch_) {
      scratch_.r.resize(width * width);
    }
    // In place: T(i, j) is written only after both sources of it are read, and a frame that is
    // the target holds U itself, so its entry (i, j) sits at (i, j).
    const double* rc = child.r.data();
    const double* rd = parent.r.data();
    double* t = target->r.data();
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t ci = inChild_[i];
      const std::size_t di = inParent_[i];
      const double deltaI = delta_[i];
      for (std::size_t j = i; j < width; ++j) {
        const std::size_t cj = inChild_[j];
        const std::size_t dj = inParent_[j];
        const double fromChild = ci == kAbsent || cj == kAbsent ? 0.0 : rc[ci * childWidth + cj];
        const double fromParent = di == kAbsent || dj == kAbsent ? 0.0 : rd[di * parentWidth + dj];
        t[i * width + j] = fromParent + (fromChild + deltaI * delta_[j] / sum);
      }
    }
    const double toChild = parent.variance / sum;
    target->x.resize(width);
    for (std::size_t i = 0; i < width; ++i) {
      target->x[i] = xd_[i] + toChild * (xc_[i] - xd_[i]);
    }
    if (target != &parent) {
      target->groups.assign(united_.begin(), united_.end());
      parent.groups.swap(target->groups);
      parent.x.swap(target->x);
      parent.r.swap(target->r);
    }
  }

  // united_ = a ∪ b, both sorted.
  void unite(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
    united_.clear();
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(united_));
  }

  // For each group of united_, its position in a frame holding `groups` (sorted, a subset).
  void locate(const std::vector<std::size_t>& groups, std::vector<std::size_t>& position) const {
    std::size_t k = 0;
    for (std::size_t u = 0; u < united_.size(); ++u) {
      if (k < groups.size() && groups[k] == united_[u]) {
        position[p_ + u] = p_ + k;
        ++k;
      } else {
        position[p_ + u] = kAbsent;
      }
    }
  }

  // A finished frame's buffers are garbage; a large one becomes the scratch (whose own is freed).
  void release(Frame& f) {
    if (f.r.capacity() > scratch_.r.capacity()) {
      f.r.swap(scratch_.r);
      f.x.swap(scratch_.x);
      f.groups.swap(scratch_.groups);
    }
    if (f.r.capacity() > kKeptBuffer) {
      std::vector<double>().swap(f.r);
      std::vector<double>().swap(f.x);
      std::vector<std::size_t>().swap(f.groups);
    }
  }

  static constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();

  std::size_t p_;
  std::vector<Frame> frames_;
  Frame scratch_;
  std::vector<std::size_t> united_;
  std::vector<std::size_t> inChild_;
  std::vector<std::size_t> inParent_;
  std::vector<double> xc_;
  std::vector<double> xd_;
  std::vector<double> delta_;
  int conflictTip_ = -1;
  int partnerTip_ = -1;
  const std::string* conflictName_ = nullptr;
  const std::string* partnerName_ = nullptr;
};

bool usableLength(double t) { return t >= 0.0 && t <= std::numeric_limits<double>::max(); }

}  // namespace

TreeCrossProducts treeCrossProducts(const PhyloTree& tree, const std::vector<double>& tipExtension,
                                    const std::vector<double>& z, int columns,
                                    const TipGroups& groups) {
  assert(columns >= 0 && "a negative number of columns");
  assert(z.size() == tipExtension.size() * static_cast<std::size_t>(columns) &&
         "z must have one row of `columns` values per tip");
  const std::vector<std::size_t>* groupOf = groups.groupOf;
  assert((groupOf == nullptr || groupOf->size() == tipExtension.size()) && "a group per tip");
  assert((groups.value == nullptr || groups.value->size() == tipExtension.size()) &&
         "a group entry per tip");
  const std::size_t p = static_cast<std::size_t>(columns);
  const std::size_t m = groupOf != nullptr ? groups.count : 0;
  [[maybe_unused]] const std::size_t k = tipExtension.size();
  TreeCrossProducts result;
  result.columns = columns;
  result.groups = m;
  result.product.assign(p * p, 0.0);
  result.mixed.assign(p * m, 0.0);
  result.groupProducts.assign(m * m, 0.0);
  if (tree.empty()) {
    assert(k == 0 && "tip data for an empty tree");
    return result;
  }

  Frames frames(p);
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
      const std::size_t tip = static_cast<std::size_t>(tipIndex);
      frames.tip(depth, tipIndex, &node->name, z.data() + tip * p,
                 groupOf != nullptr ? &(*groupOf)[tip] : nullptr,
                 groups.value != nullptr ? (*groups.value)[tip] : 1.0);
      ++tipIndex;
    }
    // Climb while the finished node is its parent's last child.
    for (;;) {
      // The root's own length never counts, a tip's extension always does.
      double t = depth == 0 ? 0.0 : node->branchLength;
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
  const Frame& root = frames.at(0);
  // A tip on the root has a zero row: a factorization in tip order meets it at that tip, so
  // whichever of the two faults comes first in tip order is the one reported.
  const int onRoot = root.variance == 0.0 ? root.zeroTip : -1;
  if (frames.conflictTip() >= 0 && (onRoot < 0 || frames.conflictTip() < onRoot)) {
    throw SingularTreeCovariance(
        "tip \"" + frames.conflictName() + "\" lies at zero distance from tip \"" +
            frames.partnerName() + "\" on the tree, so the covariance matrix is singular",
        frames.conflictTip(), frames.partnerTip(), frames.conflictName(), frames.partnerName());
  }
  if (onRoot >= 0) {
    throw SingularTreeCovariance("tip \"" + *root.zeroName +
                                     "\" lies at zero distance from the root, so the "
                                     "covariance matrix is singular",
                                 onRoot, -1, *root.zeroName, std::string());
  }
  if (root.empty()) {
    return result;
  }
  // The root's value is 0: the form at u = 0, over the dense columns and then every group.
  assert(root.groups.size() == m && "every group has a tip");
  const std::size_t width = p + m;
  const double v = root.variance;
  for (std::size_t i = 0; i < width; ++i) {
    for (std::size_t j = i; j < width; ++j) {
      const double value = root.r[i * width + j] + root.x[i] * root.x[j] / v;
      if (j < p) {
        result.product[i * p + j] = result.product[j * p + i] = value;
      } else if (i < p) {
        result.mixed[i * m + (j - p)] = value;
      } else {
        result.groupProducts[(i - p) * m + (j - p)] = value;
        result.groupProducts[(j - p) * m + (i - p)] = value;
      }
    }
  }
  result.logDeterminant = root.logDet + std::log(v);
  return result;
}

bool suitsTreePass(const PhyloTree& tree) {
  if (tree.empty()) {
    return false;
  }
  for (auto it = ++tree.begin(); it != tree.end(); ++it) {
    if (!usableLength(it->branchLength)) {
      return false;
    }
  }
  std::vector<double> s = tipRootDistances(tree);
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

}  // namespace sylvara
