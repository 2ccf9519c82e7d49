#include "multilevel/multilevel_covariance.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/errors.h"
#include "meta/dense_covariance.h"
#include "meta/spd_factor.h"
#include "multilevel/multilevel_dense_factor.h"
#include "phylogeny/quoted_text.h"
#include "phylogeny/tree_gls.h"
#include "phylogeny/tree_queries.h"
#include "tree_class/tree_index.h"
#include "tree_class/tree_traversal.h"

namespace sylvara {

namespace {

// Throws the InputError for tips at root distance 0, where A is undefined.
void requirePositiveDepths(const PhyloTree& phylogeny, const std::vector<double>& depth) {
  const std::vector<std::string> names = tipNames(phylogeny);
  std::string listedNames;
  std::size_t count = 0;
  for (std::size_t s = 0; s < depth.size(); ++s) {
    if (!(depth[s] > 0.0)) {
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
      species[t] = kNoStudy;
    }
  }
  return species;
}

// Root distances of the tips in tip order, lengths as stored, and for each tip after the first
// the root distance of its common ancestor with the tip before it. Climbing from one tip to that
// ancestor passes nodes that no later climb passes again: O(n) in all.
struct TipSplits {
  std::vector<double> depth;
  std::vector<double> splitBefore;
};

TipSplits tipSplits(const PhyloTree& phylogeny) {
  const TreeIndex index(phylogeny);
  TipSplits result;
  for (std::size_t t = 0; t < index.tipCount(); ++t) {
    const std::size_t tip = index.tipNode(t);
    if (t > 0) {
      const std::size_t split = index.commonAncestor(index.tipNode(t - 1), tip);
      result.splitBefore.push_back(index.rootDistance(split));
    }
    result.depth.push_back(index.rootDistance(tip));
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
    for (std::size_t j = i; j-- > 0;) {
      shared = std::min(shared, splits.splitBefore[j]);
      a[i * n + j] = a[j * n + i] = shared / std::sqrt(depth[i] * depth[j]);
    }
  }
  return a;
}

std::string spanningBlock(const EffectStructure& effects) {
  for (const SamplingBlock& block : effects.sampling.blocks) {
    const std::size_t first = block.rows.front();
    for (std::size_t i : block.rows) {
      if (effects.species[i] != effects.species[first] ||
          effects.study[i] != effects.study[first]) {
        return block.cluster;
      }
    }
  }
  return std::string();
}

// ---------------------------------------------------------------------------------------------
// The tree route.

// A block of V as one tip: W = σ²_observation·I + V_block factored, w = W⁻¹1, s = 1′W⁻¹1.
struct BlockFactor {
  std::unique_ptr<SpdFactor> w;
  std::vector<double> weights;
  double total = 0.0;
  double logDeterminant = 0.0;  // ln det W + ln s
};

class MultilevelTreeCovariance::Factor final : public FactoredCovariance {
 public:
  Factor(const MultilevelTreeCovariance& family, std::vector<double> sigma2)
      : family_(family), sigma2_(std::move(sigma2)) {
    const std::vector<SamplingBlock>& blocks = family_.sampling_.blocks;
    for (const SamplingBlock& block : blocks) {
      const std::size_t b = block.rows.size();
      std::vector<double> w = block.covariance;
      for (std::size_t i = 0; i < b; ++i) {
        w[i * b + i] += sigma2_[kObservationLevel];
      }
      BlockFactor f;
      f.w = std::make_unique<SpdFactor>(std::move(w), b, "a block of the sampling covariance");
      f.weights = f.w->solve(std::vector<double>(b, 1.0));
      for (double x : f.weights) {
        f.total += x;
      }
      f.logDeterminant = f.w->logDeterminant() + std::log(f.total);
      blockLogDet_ += f.logDeterminant;
      blocks_.push_back(std::move(f));
    }
    const std::size_t rows = family_.rowDepth_.size();
    extension_.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t block = family_.rowBlock_[r];
      if (block != kNoStudy) {
        extension_[r] = family_.rowDepth_[r] / blocks_[block].total;
        continue;
      }
      const double own = sigma2_[kObservationLevel] + family_.rowVariance_[r] +
                         (family_.rowSingleStudy_[r] ? sigma2_[kStudyLevel] : 0.0);
      extension_[r] = own * family_.rowDepth_[r];
    }
  }

  std::size_t size() const override { return family_.size(); }

  double logDeterminant() const override {
    if (!known_) {
      pass(std::vector<double>(), 0);
    }
    return logDet_;
  }

  std::vector<double> crossProducts(const std::vector<double>& z, std::size_t p) const override {
    return pass(z, p);
  }

  std::optional<LevelDerivatives> levelDerivatives(const std::vector<double>& z,
                                                   std::size_t p) const override {
    return family_.levelDerivativesAt(sigma2_, extension_, z, p);
  }

  std::optional<std::vector<double>> levelProducts(const std::vector<double>& w) const override {
    return family_.levelProductsAt(w);
  }

  // V⁻¹z in a cross-products pass and a solve on the tree. On the units,
  // (C̃ + σ²_study·ŨŨ′)⁻¹y′ = C̃⁻¹(y′ − Ũw) with w = σ²_study·K⁻¹B and B = Ũ′C̃⁻¹y′ (Woodbury, B
  // from the pass's products with the spanning studies), y′ = D⁻¹y; Ũ's entry is D⁻¹'s, so in
  // effect space the correction takes w[t] off the units of spanning study t. Then h = D⁻¹g is V⁻¹
  // on the units: an effect's own entry, and for a block, whose effects are z_b = 1·a + e_b with
  // e_b ~ N(0, W), V⁻¹z = W⁻¹(z_b − 1·â) with â = E[a | z] = m − h/s, m the block's mean w′z_b/s.
  std::vector<double> solve(const std::vector<double>& z, std::size_t p) const override {
    const std::size_t k = family_.size();
    assert(z.size() == k * p && "k rows per column");
    const std::size_t q = family_.spanning_.size();
    const double s2 = sigma2_[kStudyLevel];
    if (q > 0 && s2 > 0.0) {
      logDeterminant();  // factors K
    }
    family_.apply(sigma2_);
    const bool blocks = !blocks_.empty();
    std::vector<double> contrasts;
    const std::vector<double> means = blocks ? unitColumns(z, p, contrasts) : std::vector<double>();
    std::vector<double> y = blocks ? means : z;
    TipRows rows;
    rows.scale = &family_.rowScale_;
    rows.row = &family_.unitOfRow_;
    const std::size_t units = family_.unitOfRow_.size();
    const int columns = static_cast<int>(p);
    if (q > 0 && s2 > 0.0) {
      TipGroups groups;
      groups.groupOf = &family_.rowStudy_;
      groups.count = family_.studyColumns_;
      groups.value = &family_.rowStudyValue_;
      const TreeCrossProducts tree =
          treeCrossProducts(family_.tree_, extension_, y, columns, groups, rows);
      for (std::size_t c = 0; c < p; ++c) {
        const auto mixed = tree.mixed.begin() + static_cast<std::ptrdiff_t>(c * groups.count);
        const std::vector<double> w =
            core_->solve(std::vector<double>(mixed, mixed + static_cast<std::ptrdiff_t>(q)));
        for (std::size_t r = 0; r < units; ++r) {
          const std::size_t t = family_.rowStudy_[r];
          if (t < q) {
            y[c * units + family_.unitOfRow_[r]] -= s2 * w[t];
          }
        }
      }
    }
    const std::vector<double> g = treeSolve(family_.tree_, extension_, y, columns, rows);
    std::vector<double> out(k * p);
    for (std::size_t r = 0; r < units; ++r) {
      const std::size_t u = family_.unitOfRow_[r];
      const std::vector<std::size_t>& effects = family_.unitEffects_[u];
      const std::size_t block = family_.rowBlock_[r];
      for (std::size_t c = 0; c < p; ++c) {
        const double h = family_.rowScale_[r] * g[c * units + r];
        if (block == kNoStudy) {
          out[c * k + effects.front()] = h;
          continue;
        }
        const BlockFactor& f = blocks_[block];
        std::vector<double> x(effects.size());
        for (std::size_t i = 0; i < effects.size(); ++i) {
          x[i] = z[c * k + effects[i]];
        }
        const std::vector<double> white = f.w->solve(std::move(x));
        const double shared = means[c * units + u] - h / f.total;  // â
        for (std::size_t i = 0; i < effects.size(); ++i) {
          out[c * k + effects[i]] = white[i] - f.weights[i] * shared;
        }
      }
    }
    return out;
  }

 private:
  // The units' columns: an effect's row as it stands, a block's generalised mean w′z/s; and
  // into `contrasts` (p × p) the products of the blocks' contrasts, z′W⁻¹z − s·(w′z/s)².
  std::vector<double> unitColumns(const std::vector<double>& z, std::size_t p,
                                  std::vector<double>& contrasts) const {
    const std::size_t k = family_.size();
    const std::size_t units = family_.unitEffects_.size();
    std::vector<double> columns(units * p);
    contrasts.assign(p * p, 0.0);
    for (std::size_t u = 0; u < units; ++u) {
      const std::vector<std::size_t>& effects = family_.unitEffects_[u];
      const std::size_t block = family_.unitBlock_[u];
      if (block == kNoStudy) {
        for (std::size_t c = 0; c < p; ++c) {
          columns[c * units + u] = z[c * k + effects.front()];
        }
        continue;
      }
      const BlockFactor& f = blocks_[block];
      const std::size_t b = effects.size();
      std::vector<std::vector<double>> white(p);
      std::vector<double> mean(p);
      for (std::size_t c = 0; c < p; ++c) {
        std::vector<double> x(b);
        double weighted = 0.0;
        for (std::size_t i = 0; i < b; ++i) {
          x[i] = z[c * k + effects[i]];
          weighted += f.weights[i] * x[i];
        }
        mean[c] = weighted / f.total;
        columns[c * units + u] = mean[c];
        white[c] = f.w->whiten(std::move(x));
      }
      for (std::size_t a = 0; a < p; ++a) {
        for (std::size_t c = 0; c <= a; ++c) {
          double dot = 0.0;
          for (std::size_t i = 0; i < b; ++i) {
            dot += white[a][i] * white[c][i];
          }
          contrasts[a * p + c] += dot - f.total * mean[a] * mean[c];
        }
      }
    }
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t c = 0; c < a; ++c) {
        contrasts[c * p + a] = contrasts[a * p + c];
      }
    }
    return columns;
  }

  // One pass over D⁻¹z, whose rows the pass scales and puts in the extended tree's tip order as
  // it reads them, with the columns Ũ of the spanning studies carried sparsely as the pass's
  // group columns (each row in at most one study; rows in none are in an extra group of zeros).
  // They give G = Ũ′C̃⁻¹Ũ and B = Ũ′C̃⁻¹(D⁻¹z); with K = I + σ²_study·G,
  //   z′V⁻¹z = (D⁻¹z)′C̃⁻¹(D⁻¹z) − σ²_study·B′K⁻¹B,
  //   ln det V = ln det C̃ + ln det K − Σ ln M(s(i), s(i)).
  // A block of V is one tip of C̃ whose contrasts come from unitColumns; Ũ is constant on it,
  // so they add nothing to G or B.
  std::vector<double> pass(const std::vector<double>& z, std::size_t p) const {
    family_.apply(sigma2_);
    const std::size_t q = family_.spanning_.size();
    assert(z.size() == family_.size() * p && "k rows per column");
    const bool blocks = !blocks_.empty();
    std::vector<double> contrasts;
    const std::vector<double> units = blocks ? unitColumns(z, p, contrasts) : std::vector<double>();
    TipRows rows;
    rows.scale = &family_.rowScale_;
    rows.row = &family_.unitOfRow_;
    TipGroups groups;
    if (q > 0) {
      groups.groupOf = &family_.rowStudy_;
      groups.count = family_.studyColumns_;
      groups.value = &family_.rowStudyValue_;
    }
    const TreeCrossProducts tree = treeCrossProducts(family_.tree_, extension_, blocks ? units : z,
                                                     static_cast<int>(p), groups, rows);
    const std::size_t m = groups.count;
    const double s2 = sigma2_[kStudyLevel];
    if (!known_) {
      std::vector<double> core(q * q);
      for (std::size_t a = 0; a < q; ++a) {
        for (std::size_t b = 0; b < q; ++b) {
          core[a * q + b] = (a == b ? 1.0 : 0.0) + s2 * tree.groupProducts[a * m + b];
        }
      }
      core_ = std::make_unique<SpdFactor>(std::move(core), q,
                                          "the covariance of the studies that span species");
      logDet_ = tree.logDeterminant + core_->logDeterminant() - family_.logDepths_;
      if (blocks) {
        logDet_ += blockLogDet_;
      }
      known_ = true;
    }
    std::vector<double> product = tree.product;
    if (blocks) {
      for (std::size_t e = 0; e < product.size(); ++e) {
        product[e] += contrasts[e];
      }
    }
    if (q > 0 && s2 > 0.0) {
      // L⁻¹B column by column, so that the correction B′K⁻¹B is a Gram matrix.
      std::vector<std::vector<double>> w(p);
      for (std::size_t j = 0; j < p; ++j) {
        std::vector<double> b(q);
        for (std::size_t t = 0; t < q; ++t) {
          b[t] = tree.mixed[j * m + t];
        }
        w[j] = core_->whiten(std::move(b));
      }
      for (std::size_t a = 0; a < p; ++a) {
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

  const MultilevelTreeCovariance& family_;
  std::vector<double> sigma2_;
  std::vector<BlockFactor> blocks_;
  double blockLogDet_ = 0.0;
  std::vector<double> extension_;  // per row of the extended tree
  mutable bool known_ = false;
  mutable double logDet_ = 0.0;
  mutable std::unique_ptr<SpdFactor> core_;
};

MultilevelTreeCovariance::MultilevelTreeCovariance(const PhyloTree& phylogeny,
                                                   const EffectStructure& effects)
    : tree_(phylogeny), sampling_(effects.sampling) {
  const std::size_t k = effects.species.size();
  assert(spanningBlock(effects).empty() && "every block on one species and in one study");
  // The units: each effect, but the effects of a block of V, which are one.
  std::vector<std::size_t> unitOf(k, kNoStudy);
  for (std::size_t b = 0; b < sampling_.blocks.size(); ++b) {
    for (std::size_t i : sampling_.blocks[b].rows) {
      unitOf[i] = k + b;  // marked; numbered in effect order below
    }
  }
  std::vector<std::size_t> unitOfBlock(sampling_.blocks.size(), kNoStudy);
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t block = unitOf[i] == kNoStudy ? kNoStudy : unitOf[i] - k;
    if (block != kNoStudy && unitOfBlock[block] != kNoStudy) {
      unitOf[i] = unitOfBlock[block];
      unitEffects_[unitOf[i]].push_back(i);
      continue;
    }
    unitOf[i] = unitEffects_.size();
    unitEffects_.push_back({i});
    unitBlock_.push_back(block);
    if (block != kNoStudy) {
      unitOfBlock[block] = unitOf[i];
    }
  }
  assert(effects.study.size() == k && effects.variances.size() == k && "parallel effect lists");
  const std::vector<double> depth = rootDistances(phylogeny);
  requirePositiveDepths(phylogeny, depth);
  const std::size_t n = depth.size();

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
  if (!bare.empty()) {
    throw InputError("section D: tip " + bare.front() + " carries no effect");
  }
  const std::vector<std::size_t> sizes = studySizes(effects);
  const std::vector<std::size_t> nestedIn = nestingSpecies(effects);

  // Each tip becomes its species node: its own branch gains σ²_species·M(s, s), and its effects
  // hang below it, those of a study nested in it with two or more effects below the study's
  // node.
  std::unordered_map<const TreeNode*, NodeLength> kinds;
  const std::vector<PhyloTree::pre_order_iterator> tips = tipPositions(tree_);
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
    kinds[&*species] = {species->branchLength, depth[s], kSpeciesLevel};
    std::unordered_map<std::size_t, PhyloTree::pre_order_iterator> studyNode;
    for (std::size_t i : effectsOf[s]) {
      if (unitEffects_[unitOf[i]].front() != i) {
        continue;  // a later effect of a block, which hangs as the block's one tip
      }
      const std::size_t t = effects.study[i];
      PhyloTree::pre_order_iterator parent = species;
      if (t != kNoStudy && nestedIn[t] == s && sizes[t] >= 2) {
        auto found = studyNode.find(t);
        if (found == studyNode.end()) {
          TreeNode node;
          node.isInternal = true;
          node.name = "study";
          found = studyNode.emplace(t, tree_.add_child(species, node)).first;
          kinds[&*found->second] = {0.0, depth[s], kStudyLevel};
        }
        parent = found->second;
      }
      single[i] = t != kNoStudy && sizes[t] == 1;
      TreeNode tip;
      tip.nodeId = static_cast<std::int32_t>(unitOf[i]);
      tree_.add_child(parent, tip);
    }
  }

  const std::size_t units = unitEffects_.size();
  rowOfEffect_.assign(k, 0);
  unitOfRow_.assign(units, 0);
  rowBlock_.assign(units, kNoStudy);
  rowDepth_.resize(units);
  rowScale_.resize(units);
  rowVariance_.resize(units);
  rowSingleStudy_.resize(units);
  lengths_.reserve(tree_.size());
  std::size_t row = 0;
  for (const auto& step : preorder(std::as_const(tree_))) {
    const TreeNode& node = step.node();
    depth_ = std::max(depth_, step.depth());
    if (!node.isInternal) {
      const std::size_t unit = static_cast<std::size_t>(node.nodeId);
      const std::size_t i = unitEffects_[unit].front();
      for (std::size_t e : unitEffects_[unit]) {
        rowOfEffect_[e] = row;
      }
      unitOfRow_[row] = unit;
      rowBlock_[row] = unitBlock_[unit];
      rowDepth_[row] = depth[effects.species[i]];
      rowScale_[row] = std::sqrt(rowDepth_[row]);
      rowVariance_[row] = effects.variances[i];
      rowSingleStudy_[row] = single[i];
      logDepths_ += std::log(rowDepth_[row]);
      const std::size_t t = effects.study[i];
      if (t != kNoStudy && spanningIndex[t] != kNoStudy) {
        spanning_[spanningIndex[t]].push_back(row);
      }
      rowStudy_.push_back(t != kNoStudy && spanningIndex[t] != kNoStudy ? spanningIndex[t]
                                                                        : spanning_.size());
      rowStudyValue_.push_back(rowStudy_.back() < spanning_.size() ? rowScale_[row] : 0.0);
      lengths_.push_back({0.0, 0.0, kMultilevelLevels});
      ++row;
      continue;
    }
    const auto kind = kinds.find(&node);
    lengths_.push_back(kind != kinds.end() ? kind->second
                                           : NodeLength{node.branchLength, 0.0, kMultilevelLevels});
  }
  // The pass wants every group to hold a tip: the group of rows in no spanning study exists
  // only when there are such rows.
  const bool unspanned = std::any_of(rowStudy_.begin(), rowStudy_.end(),
                                     [this](std::size_t t) { return t == spanning_.size(); });
  studyColumns_ = spanning_.size() + (unspanned ? 1 : 0);
}

MultilevelTreeCovariance::~MultilevelTreeCovariance() = default;

void MultilevelTreeCovariance::apply(const std::vector<double>& sigma2) const {
  if (applied_ == sigma2) {
    return;
  }
  std::size_t n = 0;
  for (TreeNode& node : tree_) {
    const NodeLength& l = lengths_[n++];
    double length = l.phylogenyLength * sigma2[kPhylogenyLevel];
    if (l.level != kMultilevelLevels) {
      length += l.depth * sigma2[l.level];
    }
    node.branchLength = length;
  }
  applied_ = sigma2;
}

std::unique_ptr<FactoredCovariance> MultilevelTreeCovariance::factor(
    const std::vector<double>& sigma2) const {
  assert(sigma2.size() == kMultilevelLevels && "one variance per level");
  return std::make_unique<Factor>(*this, sigma2);
}

// ---------------------------------------------------------------------------------------------
// The dense route.

MultilevelDenseCovariance::MultilevelDenseCovariance(const PhyloTree& phylogeny,
                                                     const EffectStructure& effects)
    : effects_(effects), correlation_(phylogeneticCorrelation(phylogeny)) {
  const std::string spanning = spanningBlock(effects);
  const std::size_t k = effects.species.size();
  if (!spanning.empty() && k > kLargestDenseSampling) {
    throw InputError("section D: cluster " + quotedText(spanning) +
                     " of the sampling covariance holds effects of several species or studies, "
                     "which only the " +
                     std::to_string(k) + " × " + std::to_string(k) +
                     " matrix takes, and section D takes it only up to " +
                     std::to_string(kLargestDenseSampling) +
                     " effects; give clusters within one species and one study");
  }
  tips_ = static_cast<std::size_t>(std::sqrt(static_cast<double>(correlation_.size())) + 0.5);
}

std::unique_ptr<FactoredCovariance> MultilevelDenseCovariance::factor(
    const std::vector<double>& sigma2) const {
  const std::size_t k = effects_.species.size();
  std::vector<double> a(k * k, 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t sj = effects_.species[j];
    const std::size_t tj = effects_.study[j];
    for (std::size_t i = j; i < k; ++i) {
      const std::size_t si = effects_.species[i];
      const std::size_t ti = effects_.study[i];
      double v = sigma2[kPhylogenyLevel] * correlation_[si * tips_ + sj];
      if (si == sj) {
        v += sigma2[kSpeciesLevel];
      }
      if (ti != kNoStudy && ti == tj) {
        v += sigma2[kStudyLevel];
      }
      if (i == j) {
        v += sigma2[kObservationLevel] + effects_.variances[i];
      }
      a[i * k + j] = v;
    }
  }
  for (const SamplingBlock& block : effects_.sampling.blocks) {
    const std::size_t b = block.rows.size();
    for (std::size_t x = 0; x < b; ++x) {
      for (std::size_t y = 0; y < x; ++y) {
        const std::size_t i = std::max(block.rows[x], block.rows[y]);
        const std::size_t j = std::min(block.rows[x], block.rows[y]);
        a[i * k + j] += block.covariance[x * b + y];
      }
    }
  }
  return std::make_unique<MultilevelDenseFactor>(std::move(a), effects_.species, effects_.study,
                                                 kNoStudy, correlation_, tips_);
}

}  // namespace sylvara
