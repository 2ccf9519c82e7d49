/*
 * Represents the covariance of effect sizes as phylogeny, species, study and observation
 * components plus each effect's own variance, and factors it for log-determinants and
 * cross-products. The tree route grafts species, studies and effects onto a copy of the phylogeny,
 * then rescales its branches for each set of variances; studies that span species are handled by a
 * low-rank correction. The dense route writes out the k × k matrix and takes its Cholesky factor.
 * Tree factors share their family's one tree, so the family must outlive them and two passes must
 * not overlap.
 */
#include "zudoz_arav/multilevel_covariance.h"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/errors.h"
#include "meta/cholesky.h"
#include "meta/spd_factor.h"
#include "phylogeny/quoted_text.h"
#include "phylogeny/tree_gls.h"
#include "phylogeny/tree_queries.h"
#include "tree_class/tree_traversal.h"

namespace sylvara {

namespace {

// Throws the InputError for tips at root distance 0, where A is undefined.
void requirePositiveDepths(const PhyloTree& phylogeny, const std::vector<double>& depth) {
  const std::vector<std::string> names = tipNames(phylogeny);
  std::string listedNames;
  std::size_t count = 0;
  for (std::size_t s = 0; s < depth.size(); ++s) {
    // The negated test also catches NaN and negative distances.
    if (!(depth[s] > 0.0)) {
      // At most ten names are spelled out: 13 such tips give ten names and "and 3 more".
      if (count < 10) {
        listedNames += (count == 0 ? "" : ", ") + quotedText(names[s]);
      }
      ++count;
    }
  }
  if (count > 0) {
    if (count > 10) {
      listedNames += " and " + std::to_string(count - 10) + " more";
    }
    throw InputError("section D: " + std::to_string(count) +
                     (count == 1 ? " tip lies" : " tips lie") +
                     " at distance 0 from the root, so the phylogenetic correlation is "
                     "undefined: " +
                     listedNames);
  }
}

// Counts the effects of each study. Effects without a study are passed over, and a study that has
// none keeps 0.
std::vector<std::size_t> studySizes(const EffectStructure& effects) {
  std::vector<std::size_t> size(effects.studyCount, 0);
  for (std::size_t t : effects.study) {
    if (t != kNoStudy) {
      ++size[t];
    }
  }
  return size;
}

// For each study, its species when all its effects lie on one, kNoStudy when it spans several.
std::vector<std::size_t> nestingSpecies(const EffectStructure& effects) {
  // A third state beside a species index and kNoStudy, so that a study not met yet is not taken
  // for one that spans species. A study without effects keeps it.
  constexpr std::size_t kUnseen = kNoStudy - 1;
  std::vector<std::size_t> species(effects.studyCount, kUnseen);
  for (std::size_t i = 0; i < effects.study.size(); ++i) {
    const std::size_t t = effects.study[i];
    if (t == kNoStudy) {
      continue;
    }
    if (species[t] == kUnseen) {
      species[t] = effects.species[i];
    } else if (species[t] != effects.species[i]) {
      // Final for this study: no species index equals kNoStudy, so later effects land here again.
      species[t] = kNoStudy;
    }
  }
  return species;
}

// Root distances of the tips in tip order, lengths as stored, and for each tip after the first
// the root distance of its common ancestor with the tip before it: in pre-order the first node
// after a tip is a child of that ancestor. One walk, O(n).
struct TipSplits {
  std::vector<double> depth;
  // Entry m belongs to tips m and m + 1, so there is one entry fewer than tips.
  std::vector<double> splitBefore;
};

TipSplits tipSplits(const PhyloTree& phylogeny) {
  TipSplits result;
  std::vector<double> path;  // path[d]: the root distance of the open node at depth d
  bool afterTip = false;
  for (const auto& it : preorder(phylogeny)) {
    const std::size_t d = it.depth();
    // Cuts the path back to the current node's ancestors, so that path[d - 1] is its parent. The
    // root counts as 0 whatever length it stores.
    path.resize(d + 1);
    path[d] = d == 0 ? 0.0 : path[d - 1] + it.node().branchLength;
    // Comes before the tip test, since a node can both close the previous gap and be a tip itself.
    // For ((a:1,b:1):2,c:3) the node after a is b, whose parent lies at 2, and the node after b is
    // c, whose parent is the root: splitBefore = {2, 0}, depth = {3, 3, 3}.
    if (afterTip) {
      result.splitBefore.push_back(path[d - 1]);
      afterTip = false;
    }
    if (!it.node().isInternal) {
      result.depth.push_back(path[d]);
      afterTip = true;
    }
  }
  return result;
}

}  // namespace

std::vector<double> phylogeneticCorrelation(const PhyloTree& phylogeny) {
  const TipSplits splits = tipSplits(phylogeny);
  const std::vector<double>& depth = splits.depth;
  requirePositiveDepths(phylogeny, depth);
  // In tip order the common ancestor of tips j < i is the shallowest of the common ancestors
  // of the neighbours between them: M(j, i) = min over j ≤ m < i of M(m, m + 1).
  const std::size_t n = depth.size();
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    a[i * n + i] = 1.0;
    double shared = std::numeric_limits<double>::infinity();
    // Walking j down from i lets one running minimum serve the whole row, so the matrix costs
    // O(n²).
    for (std::size_t j = i; j-- > 0;) {
      shared = std::min(shared, splits.splitBefore[j]);
      // Dividing by both root distances turns shared path length into a correlation, also when
      // tips lie at different depths. With depths of 3 and a split at 2 it is 2/3; a split at the
      // root gives 0.
      a[i * n + j] = a[j * n + i] = shared / std::sqrt(depth[i] * depth[j]);
    }
  }
  return a;
}

// ---------------------------------------------------------------------------------------------
// The tree route.

class MultilevelTreeCovariance::Factor final : public FactoredCovariance {
 public:
  Factor(const MultilevelTreeCovariance& family, std::vector<double> sigma2)
      : family_(family), sigma2_(std::move(sigma2)) {
    const std::size_t k = family_.rowDepth_.size();
    extension_.resize(k);
    // Gathers the variance that belongs to this row alone. A study with a single effect adds only
    // to that effect's diagonal, so it is counted here and needs neither a node nor a column.
    // Multiplying by the root distance matches the scaling of the rows in pass: 0.15 of own
    // variance at depth 3 becomes 0.45.
    for (std::size_t r = 0; r < k; ++r) {
      const double own = sigma2_[kObservationLevel] + family_.rowVariance_[r] +
                         (family_.rowSingleStudy_[r] ? sigma2_[kStudyLevel] : 0.0);
      extension_[r] = own * family_.rowDepth_[r];
    }
  }

  std::size_t size() const override { return extension_.size(); }

  double logDeterminant() const override {
    if (!known_) {
      // A pass without columns of z is enough to fill the cached determinant.
      pass(std::vector<double>(), 0);
    }
    return logDet_;
  }

  std::vector<double> crossProducts(const std::vector<double>& z, std::size_t p) const override {
    return pass(z, p);
  }

 private:
  // One pass over the rows [D⁻¹z | Ũ] in the extended tree's tip order. Its last q columns give
  // G = Ũ′C̃⁻¹Ũ and B = Ũ′C̃⁻¹(D⁻¹z); with K = I + σ²_study·G,
  //   z′V⁻¹z = (D⁻¹z)′C̃⁻¹(D⁻¹z) − σ²_study·B′K⁻¹B,
  //   ln det V = ln det C̃ + ln det K − Σ ln M(s(i), s(i)).
  std::vector<double> pass(const std::vector<double>& z, std::size_t p) const {
    // Another factor of the same family may have left its own lengths in the shared tree, so each
    // pass sets them again.
    family_.apply(sigma2_);
    const std::size_t k = extension_.size();
    const std::size_t q = family_.spanning_.size();
    const std::size_t c = p + q;
    assert(z.size() == k * p && "k rows per column");
    std::vector<double> rows(k * c, 0.0);
    // Changes both order and layout: z is column-major in the order of the effects, rows is
    // row-major in the order of the tree's tips. The square root of the root distance is D⁻¹.
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t r = family_.rowOfEffect_[i];
      const double scale = std::sqrt(family_.rowDepth_[r]);
      for (std::size_t j = 0; j < p; ++j) {
        rows[r * c + j] = scale * z[j * k + i];
      }
    }
    // One column per spanning study: the scaled indicator of its effects, zero elsewhere.
    for (std::size_t t = 0; t < q; ++t) {
      for (std::size_t r : family_.spanning_[t]) {
        rows[r * c + p + t] = std::sqrt(family_.rowDepth_[r]);
      }
    }
    const TreeCrossProducts tree =
        treeCrossProducts(family_.tree_, extension_, rows, static_cast<int>(c));
    const double s2 = sigma2_[kStudyLevel];
    // The core and determinant depend on the variances alone, which are fixed for this factor, so
    // later passes reuse them.
    if (!known_) {
      std::vector<double> core(q * q);
      for (std::size_t a = 0; a < q; ++a) {
        for (std::size_t b = 0; b < q; ++b) {
          // The identity keeps K positive definite even for a zero study variance, when K is the
          // identity itself and its log-determinant 0.
          core[a * q + b] = (a == b ? 1.0 : 0.0) + s2 * tree.product[(p + a) * c + p + b];
        }
      }
      core_ = std::make_unique<SpdFactor>(std::move(core), q,
                                          "the covariance of the studies that span species");
      logDet_ = tree.logDeterminant + core_->logDeterminant() - family_.logDepths_;
      // Set last: if building the core throws, the next call starts over.
      known_ = true;
    }
    // The leading p × p block of the tree's result is the cross-product before the spanning
    // studies are accounted for.
    std::vector<double> product(p * p);
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t b = 0; b < p; ++b) {
        product[a * p + b] = tree.product[a * c + b];
      }
    }
    // Without spanning studies or study variance the correction is zero and the block above is
    // already the answer.
    if (q > 0 && s2 > 0.0) {
      // L⁻¹B column by column, so that the correction B′K⁻¹B is a Gram matrix.
      std::vector<std::vector<double>> w(p);
      for (std::size_t j = 0; j < p; ++j) {
        std::vector<double> b(q);
        for (std::size_t t = 0; t < q; ++t) {
          b[t] = tree.product[(p + t) * c + j];
        }
        w[j] = core_->whiten(std::move(b));
      }
      for (std::size_t a = 0; a < p; ++a) {
        // Half the entries are computed and mirrored, which keeps the result exactly symmetric.
        for (std::size_t b = 0; b <= a; ++b) {
          double dot = 0.0;
          for (std::size_t t = 0; t < q; ++t) {
            dot += w[a][t] * w[b][t];
          }
          product[a * p + b] -= s2 * dot;
          product[b * p + a] = product[a * p + b];
        }
      }
    }
    return product;
  }

  // A reference, not a copy: the factor is usable only while its family lives.
  const MultilevelTreeCovariance& family_;
  std::vector<double> sigma2_;
  std::vector<double> extension_;
  // Filled by the first pass, which runs inside const methods; hence mutable.
  mutable bool known_ = false;
  mutable double logDet_ = 0.0;
  mutable std::unique_ptr<SpdFactor> core_;
};

MultilevelTreeCovariance::MultilevelTreeCovariance(const PhyloTree& phylogeny,
                                                   const EffectStructure& effects)
    : tree_(phylogeny) {
  const std::size_t k = effects.species.size();
  assert(effects.study.size() == k && effects.variances.size() == k && "parallel effect lists");
  const std::vector<double> depth = rootDistances(phylogeny);
  requirePositiveDepths(phylogeny, depth);
  const std::size_t n = depth.size();

  // Lists each species' effects, so that they can be hung below its tip in one go.
  std::vector<std::vector<std::size_t>> effectsOf(n);
  for (std::size_t i = 0; i < k; ++i) {
    assert(effects.species[i] < n && "a species of the tree");
    effectsOf[effects.species[i]].push_back(i);
  }
  std::vector<std::string> bare;
  const std::vector<std::string> names = tipNames(phylogeny);
  for (std::size_t s = 0; s < n; ++s) {
    if (effectsOf[s].empty()) {
      bare.push_back(quotedText(names[s]));
    }
  }
  // A tip without effects would turn into an internal node with no leaf below it, so it is
  // refused.
  if (!bare.empty()) {
    throw InputError("section D: tip " + bare.front() + " carries no effect");
  }
  const std::vector<std::size_t> sizes = studySizes(effects);
  const std::vector<std::size_t> nestedIn = nestingSpecies(effects);

  // Each tip becomes its species node: its own branch gains σ²_species·M(s, s), and its effects
  // hang below it, those of a study nested in it with two or more effects below the study's
  // node.
  std::unordered_map<const TreeNode*, NodeLength> kinds;
  // Collected before grafting starts, while the phylogeny's tips are still the only tips. Position
  // s matches depth[s].
  const std::vector<PhyloTree::pre_order_iterator> tips = tipPositions(tree_);
  // The correction column of each study that spans species; kNoStudy for the others.
  std::vector<std::size_t> spanningIndex(effects.studyCount, kNoStudy);
  for (std::size_t t = 0; t < effects.studyCount; ++t) {
    if (nestedIn[t] == kNoStudy && sizes[t] > 0) {
      spanningIndex[t] = spanning_.size();
      spanning_.emplace_back();
    }
  }
  std::vector<bool> single(k, false);
  for (std::size_t s = 0; s < n; ++s) {
    PhyloTree::pre_order_iterator species = tips[s];
    species->isInternal = true;
    // The fields are the phylogenetic length, the root distance and the level whose variance
    // multiplies that distance. The key is the node's address, which is looked up again in the
    // walk below.
    kinds[&*species] = {species->branchLength, depth[s], kSpeciesLevel};
    std::unordered_map<std::size_t, PhyloTree::pre_order_iterator> studyNode;
    for (std::size_t i : effectsOf[s]) {
      const std::size_t t = effects.study[i];
      PhyloTree::pre_order_iterator parent = species;
      // Three cases: a study with three effects on one species gets a node here; one with effects
      // on two species gets a column in spanning_; one with a single effect goes into the row's
      // extension.
      if (t != kNoStudy && nestedIn[t] == s && sizes[t] >= 2) {
        auto found = studyNode.find(t);
        if (found == studyNode.end()) {
          TreeNode node;
          node.isInternal = true;
          node.name = "study";
          found = studyNode.emplace(t, tree_.add_child(species, node)).first;
          // A study's node adds no phylogenetic length, only the study variance times the root
          // distance.
          kinds[&*found->second] = {0.0, depth[s], kStudyLevel};
        }
        parent = found->second;
      }
      single[i] = t != kNoStudy && sizes[t] == 1;
      TreeNode tip;
      // The new tip carries its effect's index, by which the walk below recognises it.
      tip.nodeId = static_cast<std::int32_t>(i);
      tree_.add_child(parent, tip);
    }
  }

  rowOfEffect_.assign(k, 0);
  rowDepth_.resize(k);
  rowVariance_.resize(k);
  rowSingleStudy_.resize(k);
  lengths_.reserve(tree_.size());
  std::size_t row = 0;
  // Numbers the rows by the order in which tips appear and records one length per node in the same
  // walk. apply and pass depend on both orders, so the tree's shape must not change afterwards.
  for (const auto& step : preorder(std::as_const(tree_))) {
    const TreeNode& node = step.node();
    depth_ = std::max(depth_, step.depth());
    if (!node.isInternal) {
      const std::size_t i = static_cast<std::size_t>(node.nodeId);
      rowOfEffect_[i] = row;
      rowDepth_[row] = depth[effects.species[i]];
      rowVariance_[row] = effects.variances[i];
      rowSingleStudy_[row] = single[i];
      logDepths_ += std::log(rowDepth_[row]);
      const std::size_t t = effects.study[i];
      if (t != kNoStudy && spanningIndex[t] != kNoStudy) {
        spanning_[spanningIndex[t]].push_back(row);
      }
      // Effect tips have no branch length of their own; their variance reaches the tree through
      // the factor's extension. kMultilevelLevels stands for no level.
      lengths_.push_back({0.0, 0.0, kMultilevelLevels});
      ++row;
      continue;
    }
    // Nodes without an entry are the phylogeny's inner nodes, which scale with the phylogenetic
    // variance only.
    const auto kind = kinds.find(&node);
    lengths_.push_back(kind != kinds.end() ? kind->second
                                           : NodeLength{node.branchLength, 0.0, kMultilevelLevels});
  }
}

MultilevelTreeCovariance::~MultilevelTreeCovariance() = default;

void MultilevelTreeCovariance::apply(const std::vector<double>& sigma2) const {
  // Repeated passes with the same variances skip the walk.
  if (applied_ == sigma2) {
    return;
  }
  std::size_t n = 0;
  // Relies on the tree's own iteration visiting nodes in the pre-order in which lengths_ was
  // filled.
  for (TreeNode& node : tree_) {
    const NodeLength& l = lengths_[n++];
    double length = l.phylogenyLength * sigma2[kPhylogenyLevel];
    if (l.level != kMultilevelLevels) {
      // A species branch of length 2 at root distance 3, with a phylogenetic variance of 0.5 and a
      // species variance of 0.2, gets 1.0 + 0.6 = 1.6.
      length += l.depth * sigma2[l.level];
    }
    node.branchLength = length;
  }
  applied_ = sigma2;
}

std::unique_ptr<FactoredCovariance> MultilevelTreeCovariance::factor(
    const std::vector<double>& sigma2) const {
  assert(sigma2.size() == kMultilevelLevels && "one variance per level");
  // Cheap by itself: the tree is walked only when a determinant or cross-product is asked for.
  return std::make_unique<Factor>(*this, sigma2);
}

// ---------------------------------------------------------------------------------------------
// The dense route.

namespace {

class DenseFactor final : public FactoredCovariance {
 public:
  // Factors the column-major k × k matrix whose lower triangle `a` holds.
  explicit DenseFactor(std::vector<double> a, std::size_t k) : l_(std::move(a)), k_(k) {
    // Saved first, because the factorisation overwrites the diagonal that the pivots are measured
    // against.
    std::vector<double> diagonal(k);
    for (std::size_t i = 0; i < k; ++i) {
      diagonal[i] = l_[i * k + i];
    }
    const lapack_int info = LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', static_cast<lapack_int>(k),
                                           l_.data(), static_cast<lapack_int>(k));
    // LAPACK counts rows from 1; k stands for no failure.
    std::size_t failed = info > 0 ? static_cast<std::size_t>(info - 1) : k;
    // A factorisation can succeed on a matrix that is singular but for rounding. The squared pivot
    // is what remains of a row's variance after the rows before it, so a tiny share of the
    // original diagonal, or a NaN, counts as failure.
    for (std::size_t i = 0; i < k && failed == k; ++i) {
      const double pivot = l_[i * k + i];
      if (!(pivot * pivot > kSingularPivotRatio * diagonal[i])) {
        failed = i;
      }
    }
    if (info < 0 || failed < k) {
      throw SingularCovariance(failed, SingularCovariance::kNoRow,
                               "the multilevel covariance is not positive definite at row " +
                                   std::to_string(failed + 1));
    }
    for (std::size_t i = 0; i < k; ++i) {
      // The determinant is the square of the product of L's diagonal, hence the factor 2.
      logDet_ += 2.0 * std::log(l_[i * k + i]);
    }
  }

  std::size_t size() const override { return k_; }
  double logDeterminant() const override { return logDet_; }

  std::vector<double> crossProducts(const std::vector<double>& z, std::size_t p) const override {
    std::vector<double> w = z;  // L⁻¹Z, then its Gram matrix
    std::vector<double> product(p * p, 0.0);
    // Returns before BLAS would be handed a leading dimension of zero.
    if (p == 0) {
      return product;
    }
    const int k = static_cast<int>(k_);
    const int columns = static_cast<int>(p);
    // With V = L L′ and W = L⁻¹Z, Z′V⁻¹Z equals W′W, so one triangular solve is enough and V is
    // not inverted.
    cblas_dtrsm(CblasColMajor, CblasLeft, CblasLower, CblasNoTrans, CblasNonUnit, k, columns, 1.0,
                l_.data(), k, w.data(), k);
    cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, columns, k, 1.0, w.data(), k, 0.0,
                product.data(), columns);
    // dsyrk filled only the lower triangle, so it is copied to the upper one.
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t b = a + 1; b < p; ++b) {
        product[b * p + a] = product[a * p + b];
      }
    }
    return product;
  }

 private:
  std::vector<double> l_;
  std::size_t k_;
  double logDet_ = 0.0;
};

}  // namespace

MultilevelDenseCovariance::MultilevelDenseCovariance(const PhyloTree& phylogeny,
                                                     const EffectStructure& effects)
    : effects_(effects), correlation_(phylogeneticCorrelation(phylogeny)) {
  // Recovers n from the n × n matrix; adding 0.5 before truncation guards against a root that
  // falls just short of the whole number.
  tips_ = static_cast<std::size_t>(std::sqrt(static_cast<double>(correlation_.size())) + 0.5);
}

std::unique_ptr<FactoredCovariance> MultilevelDenseCovariance::factor(
    const std::vector<double>& sigma2) const {
  const std::size_t k = effects_.species.size();
  std::vector<double> a(k * k, 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t sj = effects_.species[j];
    const std::size_t tj = effects_.study[j];
    // Only i ≥ j is filled, column by column: the factorisation reads the lower triangle alone.
    for (std::size_t i = j; i < k; ++i) {
      const std::size_t si = effects_.species[i];
      const std::size_t ti = effects_.study[i];
      double v = sigma2[kPhylogenyLevel] * correlation_[si * tips_ + sj];
      if (si == sj) {
        v += sigma2[kSpeciesLevel];
      }
      // Effects without a study must not share a variance with each other, though their markers
      // are equal.
      if (ti != kNoStudy && ti == tj) {
        v += sigma2[kStudyLevel];
      }
      if (i == j) {
        // Independent of all other effects, so it appears on the diagonal only. Two different
        // effects of one species and one study share the phylogenetic, species and study variances
        // in full, since the correlation of a tip with itself is 1.
        v += sigma2[kObservationLevel] + effects_.variances[i];
      }
      a[j * k + i] = v;
    }
  }
  return std::make_unique<DenseFactor>(std::move(a), k);
}

}  // namespace sylvara
