#include "phylogeny/tree_gls.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "phylogeny/tree_queries.h"
#include "tree_class/tree_index.h"
#include "tree_class/tree_traversal.h"

namespace sylvara {

namespace {

// A value with its derivatives along kTangentDirections directions (forward mode): the pass
// run on these instead of doubles differentiates its results exactly, a few times its cost.
struct Tangent {
  double v = 0.0;
  std::array<double, kTangentDirections> d{};

  Tangent() = default;
  Tangent(double value) : v(value) {}  // implicit: constants enter the arithmetic as they are
};

Tangent operator+(const Tangent& a, const Tangent& b) {
  Tangent r(a.v + b.v);
  for (std::size_t i = 0; i < kTangentDirections; ++i) {
    r.d[i] = a.d[i] + b.d[i];
  }
  return r;
}

Tangent operator-(const Tangent& a, const Tangent& b) {
  Tangent r(a.v - b.v);
  for (std::size_t i = 0; i < kTangentDirections; ++i) {
    r.d[i] = a.d[i] - b.d[i];
  }
  return r;
}

Tangent operator*(const Tangent& a, const Tangent& b) {
  Tangent r(a.v * b.v);
  for (std::size_t i = 0; i < kTangentDirections; ++i) {
    r.d[i] = a.d[i] * b.v + a.v * b.d[i];
  }
  return r;
}

Tangent operator/(const Tangent& a, const Tangent& b) {
  Tangent r(a.v / b.v);
  for (std::size_t i = 0; i < kTangentDirections; ++i) {
    r.d[i] = (a.d[i] - r.v * b.d[i]) / b.v;
  }
  return r;
}

Tangent& operator+=(Tangent& a, const Tangent& b) { return a = a + b; }

Tangent log(const Tangent& a) {
  Tangent r(std::log(a.v));
  for (std::size_t i = 0; i < kTangentDirections; ++i) {
    r.d[i] = a.d[i] / a.v;
  }
  return r;
}

double valueOf(double x) { return x; }
double valueOf(const Tangent& x) { return x.v; }

// One open node of the walk, in the form of Felsenstein's independent contrasts. With u the
// value at the node's parent, the tips below the node (their branches and the node's own
// included) contribute to the quadratic form and the log-determinant
//   R + (x − u)(x − u)ᵀ / V   and   logDet + ln V,
// where x is the generalised least-squares estimate of the node's value from the tips below,
// V its variance and R the form of the contrasts among them. x covers the p dense columns and
// then the groups present below the node, in increasing order (an absent group's estimate is
// exactly 0). R is kept per node for the dense columns (p × p, its upper triangle) and their
// products with those groups (p × g); R only ever accumulates, so its group × group block is
// summed straight into one m × m matrix for the whole walk, and a node costs O(p·g) memory.
// Every update adds non-negative terms, so short branches under long ones lose no precision, and
// a variance of exactly 0 (a tip at zero distance from the node) needs no division.
template <typename T>
struct Frame {
  static constexpr double kEmpty = -1.0;

  T variance = kEmpty;
  T logDet = 0.0;
  int zeroTip = -1;  // valid while the variance is 0: the earliest tip pinning x
  const std::string* zeroName = nullptr;
  std::vector<std::size_t> groups;
  std::vector<T> x;
  std::vector<T> r;    // p × p
  std::vector<T> mix;  // p × groups.size()

  // Nothing below the node yet (or ever: an internal node without tips).
  bool empty() const { return valueOf(variance) == kEmpty; }

  void swapContents(Frame& other) {
    std::swap(variance, other.variance);
    std::swap(logDet, other.logDet);
    std::swap(zeroTip, other.zeroTip);
    std::swap(zeroName, other.zeroName);
    r.swap(other.r);
    swapGroupPart(other);
  }
  void swapGroupPart(Frame& other) {
    groups.swap(other.groups);
    x.swap(other.x);
    mix.swap(other.mix);
  }
};

// A finished frame keeps buffers up to this many doubles for its next node; larger ones are
// released, so that a deep walk holds large buffers only on the open path.
constexpr std::size_t kKeptBuffer = 4096;

// The group block of treeCrossProducts, summed straight into one m × m matrix (its upper
// triangle) for the whole walk; nothing without the matrix.
class GroupBlock {
 public:
  GroupBlock(std::vector<double>* block, std::size_t m) : block_(block), m_(m) {}

  // Adds δδᵀ/s over the groups `united` (ascending), δ their contrast.
  void add(const std::vector<std::size_t>& united, const double* delta, double sum) {
    if (block_ == nullptr) {
      return;
    }
    const std::size_t u = united.size();
    double* block = block_->data();
    for (std::size_t k = 0; k < u; ++k) {
      const double deltaK = delta[k];
      double* row = block + united[k] * m_;
      for (std::size_t l = k; l < u; ++l) {
        row[united[l]] += deltaK * delta[l] / sum;
      }
    }
  }

 private:
  std::vector<double>* block_;
  std::size_t m_;
};

// The weighted sums of treeGroupTangents, summed as the walk goes instead of the m × m block
// and its kTangentDirections derivatives. Each contrast adds δδᵀ/s to G over its groups U, so
// with y = W_UU·δ and z = W_UUᵀ·(t∘δ),
//   Σ r_a W(a, b)·δ_a δ_b/s = (r∘δ)·y/s,
//   ∂(Σ t_a W(a, b)·δ_a δ_b/s) = ((t∘∂δ)·y + ∂δ·z)/s − (t∘δ)·y·∂s/s²:
// O(u²) a contrast, the weights the only m × m array.
class GroupSums {
 public:
  GroupSums(const GroupWeights& weights, std::size_t m)
      : w_(weights.matrix->data()),
        valueRow_(weights.valueRow->data()),
        tangentRow_(weights.tangentRow->data()),
        m_(m) {}

  void add(const std::vector<std::size_t>& united, const Tangent* delta, const Tangent& sum) {
    constexpr std::size_t kD = kTangentDirections;
    const std::size_t u = united.size();
    z_.assign(u, 0.0);
    double value = 0.0;
    double weighted = 0.0;  // (t∘δ)·y
    std::array<double, kD> along{};
    for (std::size_t k = 0; k < u; ++k) {
      const double* row = w_ + united[k] * m_;
      const double scaled = tangentRow_[united[k]] * delta[k].v;
      double y = 0.0;
      for (std::size_t l = 0; l < u; ++l) {
        const double w = row[united[l]];
        y += w * delta[l].v;
        z_[l] += scaled * w;
      }
      value += valueRow_[united[k]] * delta[k].v * y;
      weighted += scaled * y;
      for (std::size_t d = 0; d < kD; ++d) {
        along[d] += tangentRow_[united[k]] * delta[k].d[d] * y;
      }
    }
    for (std::size_t l = 0; l < u; ++l) {
      for (std::size_t d = 0; d < kD; ++d) {
        along[d] += delta[l].d[d] * z_[l];
      }
    }
    value_ += value / sum.v;
    for (std::size_t d = 0; d < kD; ++d) {
      tangents_[d] += along[d] / sum.v - weighted * sum.d[d] / (sum.v * sum.v);
    }
  }

  double value() const { return value_; }
  const std::array<double, kTangentDirections>& tangents() const { return tangents_; }

 private:
  const double* w_;
  const double* valueRow_;
  const double* tangentRow_;
  std::size_t m_;
  std::vector<double> z_;
  double value_ = 0.0;
  std::array<double, kTangentDirections> tangents_{};
};

// `Groups` takes each contrast's group part: GroupBlock or GroupSums.
template <typename T, typename Groups>
class Frames {
 public:
  // `groups` is m.
  Frames(std::size_t columns, std::size_t groups, Groups* groupSink)
      : p_(columns), m_(groups), groups_(groupSink) {}

  void open(std::size_t d) {
    if (d >= frames_.size()) {
      frames_.resize(std::max({std::size_t{64}, 2 * frames_.size(), d + 1}));
    }
    Frame<T>& f = frames_[d];
    f.variance = Frame<T>::kEmpty;
    f.logDet = 0.0;
    f.groups.clear();
  }

  Frame<T>& at(std::size_t d) { return frames_[d]; }

  // A tip is its own estimate, exactly: variance 0 before its branch is added. Its values are
  // scale·z[c·stride] for the p columns, z pointing at its entry of the first column, then
  // groupValue[g] in each of its `count` groups (ascending).
  void tip(std::size_t d, int index, const std::string* name, const double* z, std::size_t stride,
           const double* scale, const std::size_t* group, const double* groupValue,
           std::size_t count) {
    Frame<T>& f = frames_[d];
    f.variance = 0.0;
    f.zeroTip = index;
    f.zeroName = name;
    f.x.resize(p_);
    for (std::size_t c = 0; c < p_; ++c) {
      f.x[c] = scale != nullptr ? *scale * z[c * stride] : z[c * stride];
    }
    f.r.assign(p_ * p_, 0.0);
    f.groups.assign(group, group + count);
    f.x.insert(f.x.end(), groupValue, groupValue + count);
    f.mix.assign(p_ * count, 0.0);
  }

  // The branch of length t above the node widens the estimate's variance.
  void closeBranch(std::size_t d, const T& t) {
    Frame<T>& f = frames_[d];
    if (!f.empty()) {
      f.variance += t;
    }
  }

  // Hands child frame c to its parent frame d: the contrast δ = x_c − x_d has variance
  // s = V_c + V_d; it adds δδᵀ/s to R and ln s to the log-determinant, and the estimates merge
  // with weights 1/V.
  void fold(std::size_t c, std::size_t d) {
    Frame<T>& child = frames_[c];
    Frame<T>& parent = frames_[d];
    if (child.empty()) {
      return;
    }
    if (parent.empty()) {
      parent.swapContents(child);
      release(child);
      return;
    }
    const T vc = child.variance;
    const T vd = parent.variance;
    const T sum = vc + vd;
    if (valueOf(sum) == 0.0) {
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
    using std::log;
    parent.logDet += child.logDet + log(sum);
    if (valueOf(vd) > 0.0 && valueOf(vc) == 0.0) {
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
  // The parent's x, R and its group part become those over the union U of both frames' groups:
  // R_d + (R_c + δδᵀ/s) and x_d + (V_d/s)·(x_c − x_d), absent entries taken as 0, and δδᵀ/s of
  // the groups goes to the group block. The group part is written where it fits without
  // moving: into the parent's buffers when U is its own set, the child's when U is the child's,
  // a scratch frame otherwise.
  void merge(Frame<T>& child, Frame<T>& parent, const T& sum) {
    const std::size_t p = p_;
    Frame<T>* target = &parent;
    if (!child.groups.empty() || !parent.groups.empty()) {
      unite(child.groups, parent.groups);
      if (united_.size() != parent.groups.size()) {
        target = united_.size() == child.groups.size() ? &child : &scratch_;
      }
    } else {
      united_.clear();
    }
    const std::size_t u = united_.size();
    const std::size_t width = p + u;
    // Where each column of U lies in the child's and the parent's frames (kAbsent: not there).
    inChild_.resize(width);
    inParent_.resize(width);
    for (std::size_t i = 0; i < p; ++i) {
      inChild_[i] = i;
      inParent_[i] = i;
    }
    locate(child.groups, inChild_);
    locate(parent.groups, inParent_);
    xc_.resize(width);
    xd_.resize(width);
    delta_.resize(width);
    for (std::size_t i = 0; i < width; ++i) {
      xc_[i] = inChild_[i] == kAbsent ? T(0.0) : child.x[inChild_[i]];
      xd_[i] = inParent_[i] == kAbsent ? T(0.0) : parent.x[inParent_[i]];
      delta_[i] = xc_[i] - xd_[i];
    }
    // The dense block, in the parent's own p × p.
    const T* rc = child.r.data();
    T* rd = parent.r.data();
    for (std::size_t i = 0; i < p; ++i) {
      for (std::size_t j = i; j < p; ++j) {
        rd[i * p + j] = rd[i * p + j] + (rc[i * p + j] + delta_[i] * delta_[j] / sum);
      }
    }
    if (u > 0) {
      // Dense × groups, p × u. In place: entry (i, k) is written only after both sources of it
      // are read, and a frame that is the target holds U itself.
      const std::size_t childGroups = child.groups.size();
      const std::size_t parentGroups = parent.groups.size();
      if (target == &scratch_) {
        scratch_.mix.resize(p * u);
      }
      const T* mc = child.mix.data();
      const T* md = parent.mix.data();
      T* t = target->mix.data();
      for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t k = 0; k < u; ++k) {
          const std::size_t ck = inChild_[p + k];
          const std::size_t dk = inParent_[p + k];
          const T fromChild = ck == kAbsent ? T(0.0) : mc[i * childGroups + (ck - p)];
          const T fromParent = dk == kAbsent ? T(0.0) : md[i * parentGroups + (dk - p)];
          t[i * u + k] = fromParent + (fromChild + delta_[i] * delta_[p + k] / sum);
        }
      }
      groups_->add(united_, delta_.data() + p, sum);
    }
    const T toChild = parent.variance / sum;
    target->x.resize(width);
    for (std::size_t i = 0; i < width; ++i) {
      target->x[i] = xd_[i] + toChild * (xc_[i] - xd_[i]);
    }
    if (target != &parent) {
      target->groups.assign(united_.begin(), united_.end());
      parent.swapGroupPart(*target);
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
  void release(Frame<T>& f) {
    if (f.x.capacity() > scratch_.x.capacity()) {
      f.swapGroupPart(scratch_);
    }
    if (f.x.capacity() + f.mix.capacity() > kKeptBuffer) {
      std::vector<T>().swap(f.x);
      std::vector<T>().swap(f.mix);
      std::vector<std::size_t>().swap(f.groups);
    }
  }

  static constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();

  std::size_t p_;
  std::size_t m_;
  Groups* groups_;
  std::vector<Frame<T>> frames_;
  Frame<T> scratch_;
  std::vector<std::size_t> united_;
  std::vector<std::size_t> inChild_;
  std::vector<std::size_t> inParent_;
  std::vector<T> xc_;
  std::vector<T> xd_;
  std::vector<T> delta_;
  int conflictTip_ = -1;
  int partnerTip_ = -1;
  const std::string* conflictName_ = nullptr;
  const std::string* partnerName_ = nullptr;
};

bool usableLength(double t) { return t >= 0.0 && t <= std::numeric_limits<double>::max(); }

// The walk itself, over frames of T: `length(t, i, depth)` turns the i-th node's length t in
// post-order (its tip's extension included) into the T its frame adds. Returns the root's frame
// after the checks for a singular C.
template <typename T, typename Groups, typename Length>
const Frame<T>& walkTree(const PhyloTree& tree, const std::vector<double>& tipExtension,
                         const std::vector<double>& z, std::size_t p, const TipGroups& groups,
                         const TipRows& rows, Frames<T, Groups>& frames, Length length) {
  const std::vector<std::size_t>* groupOf = groups.groupOf;
  const TipGroupLists* lists = groups.lists;
  const std::size_t k = tipExtension.size();
  // Post-order: a node's frame holds its children's contributions when it is reached; the first
  // child of a node opens the node's frame, whose earlier use (a finished cousin) is over.
  int tipIndex = 0;
  std::size_t post = 0;
  for (const auto& step : postorder(tree)) {
    const TreeNode& node = step.node();
    const std::size_t depth = step.depth();
    if (!node.isInternal) {
      assert(step.is_leaf() && "a tip with children");
      assert(static_cast<std::size_t>(tipIndex) < k && "more tips than tip data");
      const std::size_t tip = static_cast<std::size_t>(tipIndex);
      frames.open(depth);
      const std::size_t row = rows.row != nullptr ? (*rows.row)[tip] : tip;
      const double* scale = rows.scale != nullptr ? &(*rows.scale)[tip] : nullptr;
      const double* zRow = p > 0 ? z.data() + row : nullptr;
      if (lists != nullptr) {
        const std::size_t first = lists->start[tip];
        const std::size_t count = lists->start[tip + 1] - first;
        frames.tip(depth, tipIndex, &node.name, zRow, k, scale, lists->group.data() + first,
                   lists->value.data() + first, count);
      } else {
        const double value = groups.value != nullptr ? (*groups.value)[tip] : 1.0;
        frames.tip(depth, tipIndex, &node.name, zRow, k, scale,
                   groupOf != nullptr ? &(*groupOf)[tip] : nullptr, &value,
                   groupOf != nullptr ? 1 : 0);
      }
      ++tipIndex;
    } else if (step.is_leaf()) {
      frames.open(depth);
    }
    // The root's own length never counts, a tip's extension always does.
    double t = depth == 0 ? 0.0 : node.branchLength;
    if (!usableLength(t)) {
      throw NumericalError("the branch above \"" + node.name +
                           "\" has a negative or infinite length; the tree pass needs "
                           "non-negative branch lengths");
    }
    if (!node.isInternal) {
      const double e = tipExtension[static_cast<std::size_t>(tipIndex - 1)];
      if (!usableLength(e)) {
        throw NumericalError("tip \"" + node.name +
                             "\" has a negative or infinite added variance on the tree");
      }
      t += e;
    }
    frames.closeBranch(depth, length(t, post, depth));
    ++post;
    if (depth > 0) {
      if (step.is_first_child()) {
        frames.open(depth - 1);
      }
      frames.fold(depth, depth - 1);
    }
  }
  assert(static_cast<std::size_t>(tipIndex) == k && "fewer tips than tip data");
  const Frame<T>& root = frames.at(0);
  // A tip on the root has a zero row: a factorization in tip order meets it at that tip, so
  // whichever of the two faults comes first in tip order is the one reported.
  const int onRoot = valueOf(root.variance) == 0.0 ? root.zeroTip : -1;
  if (frames.conflictTip() >= 0 && (onRoot < 0 || frames.conflictTip() < onRoot)) {
    throw SingularTreeCovariance("tip \"" + frames.conflictName() +
                                     "\" lies at zero distance from tip \"" + frames.partnerName() +
                                     "\" on the tree, so the covariance matrix is singular",
                                 frames.conflictTip(), frames.partnerTip());
  }
  if (onRoot >= 0) {
    throw SingularTreeCovariance("tip \"" + *root.zeroName +
                                     "\" lies at zero distance from the root, so the "
                                     "covariance matrix is singular",
                                 onRoot, -1);
  }
  return root;
}

}  // namespace

TreeCrossProducts treeCrossProducts(const PhyloTree& tree, const std::vector<double>& tipExtension,
                                    const std::vector<double>& z, int columns,
                                    const TipGroups& groups, const TipRows& rows) {
  assert(columns >= 0 && "a negative number of columns");
  assert(z.size() == tipExtension.size() * static_cast<std::size_t>(columns) &&
         "z must have one row of `columns` values per tip");
  const std::vector<std::size_t>* groupOf = groups.groupOf;
  const TipGroupLists* lists = groups.lists;
  assert((groupOf == nullptr || groupOf->size() == tipExtension.size()) && "a group per tip");
  assert(
      (lists == nullptr || (groupOf == nullptr && lists->start.size() == tipExtension.size() + 1 &&
                            lists->value.size() == lists->group.size())) &&
      "one kind of group columns, a list per tip");
  assert((groups.value == nullptr || groups.value->size() == tipExtension.size()) &&
         "a group entry per tip");
  assert((rows.scale == nullptr || rows.scale->size() == tipExtension.size()) &&
         (rows.row == nullptr || rows.row->size() == tipExtension.size()) && "a row per tip");
  const std::size_t p = static_cast<std::size_t>(columns);
  const std::size_t m = groupOf != nullptr || lists != nullptr ? groups.count : 0;
  TreeCrossProducts result;
  result.columns = columns;
  result.groups = m;
  result.product.assign(p * p, 0.0);
  result.mixed.assign(p * m, 0.0);
  if (groups.block) {
    result.groupProducts.assign(m * m, 0.0);
  }
  if (tree.empty()) {
    assert(tipExtension.empty() && "tip data for an empty tree");
    return result;
  }

  GroupBlock sink(groups.block ? &result.groupProducts : nullptr, m);
  Frames<double, GroupBlock> frames(p, m, &sink);
  const Frame<double>& root = walkTree(tree, tipExtension, z, p, groups, rows, frames,
                                       [](double t, std::size_t, std::size_t) { return t; });
  if (root.empty()) {
    return result;
  }
  // The root's value is 0: the form at u = 0, over the dense columns and then every group.
  assert(root.groups.size() == m && "every group has a tip");
  const double v = root.variance;
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = i; j < p; ++j) {
      const double value = root.r[i * p + j] + root.x[i] * root.x[j] / v;
      result.product[i * p + j] = result.product[j * p + i] = value;
    }
    for (std::size_t g = 0; g < m; ++g) {
      result.mixed[i * m + g] = root.mix[i * m + g] + root.x[i] * root.x[p + g] / v;
    }
  }
  std::vector<double>& block = result.groupProducts;
  for (std::size_t g = 0; g < m && groups.block; ++g) {
    for (std::size_t h = g; h < m; ++h) {
      block[g * m + h] = block[h * m + g] = block[g * m + h] + root.x[p + g] * root.x[p + h] / v;
    }
  }
  result.logDeterminant = root.logDet + std::log(v);
  return result;
}

TreeGroupTangents treeGroupTangents(const PhyloTree& tree, const std::vector<double>& tipExtension,
                                    const std::vector<double>& lengthTangents,
                                    const TipGroups& groups, const GroupWeights& weights) {
  constexpr std::size_t kD = kTangentDirections;
  const std::size_t m = groups.groupOf != nullptr || groups.lists != nullptr ? groups.count : 0;
  assert((m == 0 || (weights.matrix != nullptr && weights.matrix->size() == m * m &&
                     weights.valueRow != nullptr && weights.valueRow->size() == m &&
                     weights.tangentRow != nullptr && weights.tangentRow->size() == m)) &&
         "an m × m weight and a row factor per group for the sums");
  TreeGroupTangents result;
  result.groupSumTangents.assign(kD, 0.0);
  result.logDeterminantTangents.assign(kD, 0.0);
  if (tree.empty()) {
    return result;
  }
  const std::vector<double> none;
  GroupWeights used = weights;
  if (m == 0) {
    used.matrix = used.valueRow = used.tangentRow = &none;
  }
  GroupSums sums(used, m);
  Frames<Tangent, GroupSums> frames(0, m, &sums);
  const auto length = [&lengthTangents](double t, std::size_t i, std::size_t depth) {
    assert((i + 1) * kD <= lengthTangents.size() && "tangents for every node");
    Tangent value(t);
    if (depth > 0) {  // the root's own length never counts
      for (std::size_t d = 0; d < kD; ++d) {
        value.d[d] = lengthTangents[i * kD + d];
      }
    }
    return value;
  };
  const Frame<Tangent>& root =
      walkTree(tree, tipExtension, std::vector<double>(), 0, groups, TipRows(), frames, length);
  if (root.empty()) {
    return result;
  }
  assert(root.groups.size() == m && "every group has a tip");
  // As at the end of treeCrossProducts: the root's value is 0, and its estimate's form xxᵀ/V
  // closes the group block, a contrast of x with variance V.
  if (m > 0) {
    sums.add(root.groups, root.x.data(), root.variance);
  }
  result.groupSum = sums.value();
  for (std::size_t d = 0; d < kD; ++d) {
    result.groupSumTangents[d] = sums.tangents()[d];
  }
  const Tangent logDet = root.logDet + log(root.variance);
  result.logDeterminant = logDet.v;
  for (std::size_t d = 0; d < kD; ++d) {
    result.logDeterminantTangents[d] = logDet.d[d];
  }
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
  std::vector<double> s = rootDistances(tree);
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
