#include "multilevel/multilevel_covariance.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/errors.h"
#include "base/quoted_text.h"
#include "meta/dense_covariance.h"
#include "meta/lu_factor.h"
#include "meta/spd_factor.h"
#include "multilevel/multilevel_dense_factor.h"
#include "phylogeny/tree_gls.h"
#include "phylogeny/tree_messages.h"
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

namespace {

// Whether the effects of `block` lie on several species or in several studies.
bool spansLevels(const SamplingBlock& block, const EffectStructure& effects) {
  const std::size_t first = block.rows.front();
  for (std::size_t i : block.rows) {
    if (effects.species[i] != effects.species[first] || effects.study[i] != effects.study[first]) {
      return true;
    }
  }
  return false;
}

// V_b = D_b + U_b·S_b·U_b′ with D_b diagonal and positive (the rows' own variances on the tree)
// and S_b symmetric, perhaps indefinite. ρ within the cluster: D_b = (1 − ρ)·diag(v), U_b = √v,
// S_b = ρ. A shared control c: D_b = diag(v − c), U_b = 1, S_b = c, when every vᵢ > c. Any other
// block: D_b = d·I with d = 1/(2·tr V_b⁻¹) ≤ λ_min(V_b)/2, U_b = I and S_b = V_b − d·I, positive
// definite, so that nothing cancels beyond V_b's own conditioning. Throws NumericalError when
// such a block is not positive definite.
struct LowRankSplit {
  std::vector<double> diagonal;  // D_b, b entries
  std::size_t rank = 0;          // r
  std::vector<double> columns;   // U_b, b × r row-major
  std::vector<double> core;      // S_b, r × r row-major
};

// Whether V_b's off-diagonal entries are s·uₓ·u_y, to rounding.
bool offDiagonalIs(const SamplingBlock& block, const std::vector<double>& u, double s) {
  const std::size_t b = block.rows.size();
  for (std::size_t x = 0; x < b; ++x) {
    for (std::size_t y = 0; y < b; ++y) {
      const double expected = s * u[x] * u[y];
      if (x != y && !(std::fabs(block.covariance[x * b + y] - expected) <=
                      1e-12 * std::fabs(u[x] * u[y]) * std::max(1.0, std::fabs(s)))) {
        return false;
      }
    }
  }
  return true;
}

LowRankSplit lowRankSplit(const SamplingBlock& block, const SamplingCovariance& v) {
  const std::size_t b = block.rows.size();
  std::vector<double> variance(b);
  for (std::size_t x = 0; x < b; ++x) {
    variance[x] = block.covariance[x * b + x];
  }
  LowRankSplit split;
  const auto oneColumn = [&](const std::vector<double>& u, double s) {
    for (std::size_t x = 0; x < b; ++x) {
      split.diagonal.push_back(variance[x] - s * u[x] * u[x]);
    }
    split.rank = 1;
    split.columns = u;
    split.core = {s};
  };
  if (v.kind == SamplingKind::kRho && v.rho < 1.0) {
    std::vector<double> u(b);
    for (std::size_t x = 0; x < b; ++x) {
      u[x] = std::sqrt(variance[x]);
    }
    if (offDiagonalIs(block, u, v.rho)) {
      oneColumn(u, v.rho);
      return split;
    }
  }
  if (v.kind == SamplingKind::kSharedControl) {
    const double c = block.covariance[1];
    const std::vector<double> ones(b, 1.0);
    if (std::all_of(variance.begin(), variance.end(), [c](double x) { return x > c; }) &&
        offDiagonalIs(block, ones, c)) {
      oneColumn(ones, c);
      return split;
    }
  }
  const std::vector<double> inverse =
      SpdFactor(block.covariance, b, "a block of the sampling covariance").inverse();
  double trace = 0.0;
  for (std::size_t x = 0; x < b; ++x) {
    trace += inverse[x * b + x];
  }
  const double d = 0.5 / trace;
  split.diagonal.assign(b, d);
  split.rank = b;
  split.columns.assign(b * b, 0.0);
  split.core = block.covariance;
  for (std::size_t x = 0; x < b; ++x) {
    split.columns[x * b + x] = 1.0;
    split.core[x * b + x] -= d;
  }
  return split;
}

}  // namespace

std::string spanningBlock(const EffectStructure& effects) {
  for (const SamplingBlock& block : effects.sampling.blocks) {
    if (spansLevels(block, effects)) {
      return block.cluster;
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
  // `silent` flags, per row, the tips that take no part (null: none).
  Factor(const MultilevelTreeCovariance& family, std::vector<double> sigma2,
         const std::vector<bool>* silent = nullptr)
      : family_(family), sigma2_(std::move(sigma2)) {
    const std::vector<SamplingBlock>& blocks = family_.sampling_.blocks;
    for (const SamplingBlock& block : blocks) {
      const std::size_t b = block.rows.size();
      std::vector<double> w = block.covariance;
      for (std::size_t i = 0; i < b; ++i) {
        w[i * b + i] +=
            sigma2_[kObservationLevel] *
            (family_.effectWeight_.empty() ? 1.0 : family_.effectWeight_[block.rows[i]]);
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
      const double own = sigma2_[kObservationLevel] * family_.rowWeight_[r] +
                         family_.rowVariance_[r] +
                         (family_.rowSingleStudy_[r] ? sigma2_[kStudyLevel] : 0.0);
      extension_[r] = own * family_.rowDepth_[r];
    }
    if (silent != nullptr) {
      silence(*silent);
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
    if (family_.columns_ == 0 || !blocks_.empty()) {
      return family_.levelDerivativesAt(sigma2_, extension_, z, p);
    }
    LevelDerivatives d;
    d.logDet = family_.woodburyLogDetDerivatives(sigma2_, extension_, coreInverse());
    d.solved = solve(z, p);
    d.sandwiches = family_.sandwichesOf(d.solved, p);
    return d;
  }

  std::optional<std::vector<double>> levelProducts(const std::vector<double>& w) const override {
    return family_.levelProductsAt(w);
  }

  std::optional<std::vector<double>> levelTraces(const std::vector<double>& w,
                                                 std::size_t p) const override {
    return family_.levelTracesAt(w, p);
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
    const bool woodbury = correcting();
    if (woodbury) {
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
    if (woodbury) {
      const std::size_t q = family_.columns_;
      TipGroups groups;
      groups.count = q;
      groups.lists = &family_.groups_;
      groups.block = false;  // K is factored
      // The likelihood asks for the cross-products of the columns it then solves for: their
      // pass has B already.
      const bool passed = !blocks && mixedColumns_ == z;
      const std::vector<double> w = coreSolution(
          passed ? mixed_
                 : treeCrossProducts(family_.tree_, extension_, y, columns, groups, rows).mixed,
          p);
      // Ũ's entry over D⁻¹'s is the effect's own entry of Ũ in effect space.
      const TipGroupLists& lists = family_.groups_;
      for (std::size_t c = 0; c < p; ++c) {
        for (std::size_t r = 0; r < units; ++r) {
          for (std::size_t e = lists.start[r]; e < lists.start[r + 1]; ++e) {
            const double entry = lists.value[e] / family_.rowScale_[r];
            y[c * units + family_.unitOfRow_[r]] -= entry * w[c * q + lists.group[e]];
          }
        }
      }
    }
    const std::vector<double> g =
        treeSolve(family_.tree_, *family_.index_, extension_, y, columns, rows);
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

  // Whether V differs from D·C̃·D: a spanning study with σ²_study > 0, or a spanning block.
  bool correcting() const {
    return (family_.spanning_.size() > 0 && sigma2_[kStudyLevel] > 0.0) ||
           !family_.lowRank_.empty();
  }

  // S·B for B (p × Q, row-major, as the pass gives Ũ′C̃⁻¹(D⁻¹z)), Q × p column-major, with
  // S = blockdiag(σ²_study·I_q, S_blocks).
  std::vector<double> coreTimes(const std::vector<double>& mixed, std::size_t p) const {
    const std::size_t m = family_.columns_;
    const std::size_t q = family_.spanning_.size();
    std::vector<double> sb(m * p, 0.0);
    for (std::size_t c = 0; c < p; ++c) {
      for (std::size_t t = 0; t < q; ++t) {
        sb[c * m + t] = sigma2_[kStudyLevel] * mixed[c * m + t];
      }
      for (const LowRankBlock& block : family_.lowRank_) {
        for (std::size_t a = 0; a < block.rank; ++a) {
          double sum = 0.0;
          for (std::size_t b = 0; b < block.rank; ++b) {
            sum += block.core[a * block.rank + b] * mixed[c * m + block.first + b];
          }
          sb[c * m + block.first + a] = sum;
        }
      }
    }
    return sb;
  }

  // w = K⁻¹S·B, Q × p column-major: Ũw is what Woodbury's identity takes off D⁻¹z before C̃⁻¹.
  std::vector<double> coreSolution(const std::vector<double>& mixed, std::size_t p) const {
    const std::size_t q = family_.columns_;
    if (lu_ == nullptr) {
      std::vector<double> w(q * p);
      for (std::size_t c = 0; c < p; ++c) {
        const auto row = mixed.begin() + static_cast<std::ptrdiff_t>(c * q);
        const std::vector<double> x =
            core_->solve(std::vector<double>(row, row + static_cast<std::ptrdiff_t>(q)));
        for (std::size_t t = 0; t < q; ++t) {
          w[c * q + t] = sigma2_[kStudyLevel] * x[t];
        }
      }
      return w;
    }
    return lu_->solve(coreTimes(mixed, p), p);
  }

  // K⁻¹′, Q × Q row-major, from K's own factor.
  std::vector<double> coreInverse() const {
    logDeterminant();  // factors K
    if (lu_ == nullptr) {
      return core_->largeInverse();
    }
    // A⁻¹ column-major is A⁻¹′ row-major.
    const std::size_t m = family_.columns_;
    std::vector<double> identity(m * m, 0.0);
    for (std::size_t a = 0; a < m; ++a) {
      identity[a * m + a] = 1.0;
    }
    return lu_->solve(std::move(identity), m);
  }

  // K = I + S·G from the pass's group products G = Ũ′C̃⁻¹Ũ: by Cholesky when S = σ²_study·I
  // (K is then symmetric positive definite), by LU when blocks bring an S that may be indefinite.
  // G's memory becomes K's.
  double coreLogDeterminant(std::vector<double> g) const {
    const std::size_t m = family_.columns_;
    if (family_.lowRank_.empty()) {
      const double s2 = sigma2_[kStudyLevel];
      std::vector<double>& core = g;
      for (std::size_t a = 0; a < m; ++a) {
        for (std::size_t b = 0; b < m; ++b) {
          core[a * m + b] = (a == b ? 1.0 : 0.0) + s2 * g[a * m + b];
        }
      }
      core_ = std::make_unique<SpdFactor>(std::move(core), m,
                                          "the covariance of the studies that span species");
      return core_->logDeterminant();
    }
    // S·G column by column: G is symmetric, so its row-major rows are its columns.
    std::vector<double> k = coreTimes(g, m);
    std::vector<double>().swap(g);
    for (std::size_t a = 0; a < m; ++a) {
      k[a * m + a] += 1.0;
    }
    // k holds K column-major; LuFactor reads row-major.
    for (std::size_t a = 0; a < m; ++a) {
      for (std::size_t b = 0; b < a; ++b) {
        std::swap(k[a * m + b], k[b * m + a]);
      }
    }
    lu_ = std::make_unique<LuFactor>(
        std::move(k), m, "the covariance of the studies and sampling blocks that span species");
    return lu_->logAbsDeterminant();
  }

  // One pass over D⁻¹z, whose rows the pass scales and puts in the extended tree's tip order as
  // it reads them, with the columns Ũ of the spanning studies and of the blocks of V that span
  // species or studies carried sparsely as the pass's group columns (a row holds at most its
  // study's column and its block's). They give G = Ũ′C̃⁻¹Ũ and B = Ũ′C̃⁻¹(D⁻¹z); with
  // S = blockdiag(σ²_study·I_q, S_blocks) and K = I + S·G ((S⁻¹ + G)⁻¹ = K⁻¹S),
  //   z′V⁻¹z = (D⁻¹z)′C̃⁻¹(D⁻¹z) − B′K⁻¹S·B,
  //   ln det V = ln det C̃ + ln |det K| − Σ ln M(s(i), s(i)).
  // A block of V within one species and one study is one tip of C̃ whose contrasts come from
  // unitColumns; Ũ is constant on it, so they add nothing to G or B.
  std::vector<double> pass(const std::vector<double>& z, std::size_t p) const {
    family_.apply(sigma2_);
    const std::size_t m = family_.columns_;
    assert(z.size() == family_.size() * p && "k rows per column");
    const bool blocks = !blocks_.empty();
    std::vector<double> contrasts;
    const std::vector<double> units = blocks ? unitColumns(z, p, contrasts) : std::vector<double>();
    TipRows rows;
    rows.scale = &family_.rowScale_;
    rows.row = &family_.unitOfRow_;
    TipGroups groups;
    if (m > 0) {
      groups.count = m;
      groups.lists = &family_.groups_;
      groups.block = !known_;  // G only to factor K
    }
    const std::vector<double>& columns = blocks ? units : z;
    TreeCrossProducts tree = m > 0 ? treeCrossProducts(family_.tree_, extension_, columns,
                                                       static_cast<int>(p), groups, rows)
                                   : treeCrossProducts(family_.tree_, *family_.index_, extension_,
                                                       columns, static_cast<int>(p), rows);
    if (!known_) {
      logDet_ = tree.logDeterminant + coreLogDeterminant(std::move(tree.groupProducts)) -
                family_.logDepths_ - silentLogDet_;
      if (blocks) {
        logDet_ += blockLogDet_;
      }
      known_ = true;
    }
    if (m > 0 && !blocks && p > 0) {
      mixedColumns_ = z;
      mixed_ = tree.mixed;
    }
    std::vector<double> product = tree.product;
    if (blocks) {
      for (std::size_t e = 0; e < product.size(); ++e) {
        product[e] += contrasts[e];
      }
    }
    if (!correcting() || p == 0) {
      return product;
    }
    if (lu_ == nullptr) {
      // L⁻¹B column by column, so that the correction σ²_study·B′K⁻¹B is a Gram matrix.
      const double s2 = sigma2_[kStudyLevel];
      std::vector<std::vector<double>> w(p);
      for (std::size_t j = 0; j < p; ++j) {
        std::vector<double> b(m);
        for (std::size_t t = 0; t < m; ++t) {
          b[t] = tree.mixed[j * m + t];
        }
        w[j] = core_->whiten(std::move(b));
      }
      for (std::size_t a = 0; a < p; ++a) {
        for (std::size_t b = 0; b <= a; ++b) {
          double dot = 0.0;
          for (std::size_t t = 0; t < m; ++t) {
            dot += w[a][t] * w[b][t];
          }
          product[a * p + b] -= s2 * dot;
          product[b * p + a] = product[a * p + b];
        }
      }
      return product;
    }
    // B′K⁻¹S·B is symmetric ((I + SG)⁻¹S = S(I + GS)⁻¹); its two halves are averaged.
    const std::vector<double> w = coreSolution(tree.mixed, p);
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t b = 0; b <= a; ++b) {
        double ab = 0.0;
        double ba = 0.0;
        for (std::size_t t = 0; t < m; ++t) {
          ab += tree.mixed[a * m + t] * w[b * m + t];
          ba += tree.mixed[b * m + t] * w[a * m + t];
        }
        product[a * p + b] -= 0.5 * (ab + ba);
        product[b * p + a] = product[a * p + b];
      }
    }
    return product;
  }

  // A silent tip's extension E exceeds every diagonal entry of C̃ by 2¹⁰⁰, so that it enters
  // the kept tips' figures in relative terms below 1e-30, and with E² still finite. With the
  // silent rows s, C̃ = [C̃_kk, C̃_ks; C̃_sk, C̃_ss + E·I] has ln det C̃ = ln det C̃_kk + n_s·ln E
  // up to O(1/E), and D's silent entries leave ln det V with it: they are taken off.
  void silence(const std::vector<bool>& silent) {
    const double levels = sigma2_[kPhylogenyLevel] + sigma2_[kSpeciesLevel] + sigma2_[kStudyLevel];
    double largest = 0.0;
    for (std::size_t r = 0; r < extension_.size(); ++r) {
      largest = std::max(largest, levels * family_.rowDepth_[r] + extension_[r]);
    }
    if (!(largest > 0.0 && largest < 1e100)) {
      throw NumericalError("section D: no extension silences a tip beside variances of " +
                           std::to_string(largest));
    }
    const double e = std::ldexp(largest, 100);
    const double logE = std::log(e);
    for (std::size_t r = 0; r < extension_.size(); ++r) {
      if (silent[r]) {
        extension_[r] = e;
        silentLogDet_ += logE - std::log(family_.rowDepth_[r]);
      }
    }
  }

  const MultilevelTreeCovariance& family_;
  std::vector<double> sigma2_;
  std::vector<BlockFactor> blocks_;
  double blockLogDet_ = 0.0;
  double silentLogDet_ = 0.0;  // what the silent tips add to ln det V
  // The columns of the last pass with Woodbury's columns, and their B = Ũ′C̃⁻¹(D⁻¹z).
  mutable std::vector<double> mixedColumns_;
  mutable std::vector<double> mixed_;
  std::vector<double> extension_;  // per row of the extended tree
  mutable bool known_ = false;
  mutable double logDet_ = 0.0;
  mutable std::unique_ptr<SpdFactor> core_;  // K when S = σ²_study·I
  mutable std::unique_ptr<LuFactor> lu_;     // K otherwise
};

MultilevelTreeCovariance::MultilevelTreeCovariance(const PhyloTree& phylogeny,
                                                   const EffectStructure& effects)
    : tree_(phylogeny), sampling_(effects.sampling), effectWeight_(effects.observationWeight) {
  const std::size_t k = effects.species.size();
  // Blocks of V within one species and one study hang as tips; the others enter the Woodbury
  // columns, each effect's own variance on the tree becoming its entry of D_b.
  std::vector<LowRankSplit> splits;
  std::vector<std::size_t> splitOf(k, kNoStudy);
  std::vector<std::size_t> positionIn(k, 0);
  std::vector<double> ownVariance = effects.variances;
  {
    std::vector<SamplingBlock> nested;
    for (SamplingBlock& block : sampling_.blocks) {
      if (!spansLevels(block, effects)) {
        nested.push_back(std::move(block));
        continue;
      }
      splits.push_back(lowRankSplit(block, effects.sampling));
      for (std::size_t x = 0; x < block.rows.size(); ++x) {
        splitOf[block.rows[x]] = splits.size() - 1;
        positionIn[block.rows[x]] = x;
        ownVariance[block.rows[x]] = splits.back().diagonal[x];
      }
    }
    sampling_.blocks = std::move(nested);
  }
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
  kinds.reserve(n + effects.studyCount);
  const std::vector<PhyloTree::pre_order_iterator> tips = tipPositions(tree_);
  std::vector<std::size_t> spanningIndex(effects.studyCount, kNoStudy);
  for (std::size_t t = 0; t < effects.studyCount; ++t) {
    if (nestedIn[t] == kNoStudy && sizes[t] > 0) {
      spanningIndex[t] = spanning_.size();
      spanning_.emplace_back();
    }
  }
  columns_ = spanning_.size();
  for (LowRankSplit& split : splits) {
    lowRank_.push_back({columns_, split.rank, std::move(split.core)});
    columns_ += split.rank;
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
  rowWeight_.resize(units);
  rowSingleStudy_.resize(units);
  lengths_.reserve(tree_.size());
  std::size_t row = 0;
  groups_.start.assign(1, 0);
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
      rowVariance_[row] = ownVariance[i];
      rowWeight_[row] = observationWeightOf(effects, i);
      rowSingleStudy_[row] = single[i];
      logDepths_ += std::log(rowDepth_[row]);
      const std::size_t t = effects.study[i];
      if (t != kNoStudy && spanningIndex[t] != kNoStudy) {
        spanning_[spanningIndex[t]].push_back(row);
        groups_.group.push_back(spanningIndex[t]);
        groups_.value.push_back(rowScale_[row]);
      }
      if (splitOf[i] != kNoStudy) {
        const LowRankSplit& split = splits[splitOf[i]];
        const LowRankBlock& block = lowRank_[splitOf[i]];
        for (std::size_t a = 0; a < split.rank; ++a) {
          const double u = split.columns[positionIn[i] * split.rank + a];
          if (u != 0.0) {
            groups_.group.push_back(block.first + a);
            groups_.value.push_back(rowScale_[row] * u);
          }
        }
      }
      groups_.start.push_back(groups_.group.size());
      lengths_.push_back({0.0, 0.0, kMultilevelLevels});
      ++row;
      continue;
    }
    const auto kind = kinds.find(&node);
    lengths_.push_back(kind != kinds.end() ? kind->second
                                           : NodeLength{node.branchLength, 0.0, kMultilevelLevels});
  }
  // A copy lays the nodes out in pre-order, the order in which every pass reads them.
  tree_ = PhyloTree(tree_);
  for (TreeNode& node : tree_) {
    nodes_.push_back(&node);
  }
  index_ = std::make_unique<TreeIndex>(tree_);
  coefficients_ = edgeCoefficients();
  const std::size_t nodes = index_->size();
  rowOfNode_.assign(nodes, kNoStudy);
  for (std::size_t i = 0; i < nodes; ++i) {
    if (!index_->node(i).isInternal) {
      rowOfNode_[i] = index_->tipsBefore(i);
    }
  }
  if (columns_ > 0) {
    // Node i comes in post-order after the nodes before it but its depth(i) ancestors, and
    // after its end(i) − i − 1 descendants.
    postCoefficients_.resize(coefficients_.size());
    for (std::size_t i = 0; i < nodes; ++i) {
      const std::size_t post = index_->end(i) - 1 - index_->depth(i);
      std::copy(coefficients_.begin() + i * kMultilevelLevels,
                coefficients_.begin() + (i + 1) * kMultilevelLevels,
                postCoefficients_.begin() + post * kMultilevelLevels);
    }
  }
}

MultilevelTreeCovariance::~MultilevelTreeCovariance() = default;

void MultilevelTreeCovariance::apply(const std::vector<double>& sigma2) const {
  if (applied_ == sigma2) {
    return;
  }
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    const NodeLength& l = lengths_[n];
    double length = l.phylogenyLength * sigma2[kPhylogenyLevel];
    if (l.level != kMultilevelLevels) {
      length += l.depth * sigma2[l.level];
    }
    nodes_[n]->branchLength = length;
  }
  applied_ = sigma2;
}

std::unique_ptr<FactoredCovariance> MultilevelTreeCovariance::factor(
    const std::vector<double>& sigma2) const {
  assert(sigma2.size() == kMultilevelLevels && "one variance per level");
  return std::make_unique<Factor>(*this, sigma2);
}

// The kept effects' V through the whole family's factors: their columns go in with zeros on the
// silent rows, and the figures come back on the kept rows alone. V⁻¹ and K_l restricted to the
// kept rows need nothing more: the silent rows of a solve are O(1/E), and K_l·w with w zero
// there is K_l's kept block times w.
class MultilevelTreeCovariance::Restricted final : public CovarianceFamily {
 public:
  Restricted(const MultilevelTreeCovariance& whole, const std::vector<bool>& keep)
      : whole_(whole), silent_(whole.unitOfRow_.size(), false) {
    for (std::size_t i = 0; i < keep.size(); ++i) {
      if (keep[i]) {
        kept_.push_back(i);
      } else {
        silent_[whole.rowOfEffect_[i]] = true;
      }
    }
  }

  std::size_t size() const override { return kept_.size(); }
  std::size_t levelCount() const override { return kMultilevelLevels; }
  std::unique_ptr<FactoredCovariance> factor(const std::vector<double>& sigma2) const override;
  bool offersLevelDerivatives() const override { return whole_.offersLevelDerivatives(); }

  // The c columns of `z` (kept rows) on every row, 0 on the silent ones.
  std::vector<double> spread(const std::vector<double>& z, std::size_t c) const {
    const std::size_t k = whole_.size();
    const std::size_t n = kept_.size();
    std::vector<double> out(k * c, 0.0);
    for (std::size_t j = 0; j < c; ++j) {
      for (std::size_t i = 0; i < n; ++i) {
        out[j * k + kept_[i]] = z[j * n + i];
      }
    }
    return out;
  }

  // The kept rows of the c columns of `z` (every row).
  std::vector<double> gathered(const std::vector<double>& z, std::size_t c) const {
    const std::size_t k = whole_.size();
    const std::size_t n = kept_.size();
    std::vector<double> out(n * c);
    for (std::size_t j = 0; j < c; ++j) {
      for (std::size_t i = 0; i < n; ++i) {
        out[j * n + i] = z[j * k + kept_[i]];
      }
    }
    return out;
  }

  // A factor of the whole family seen through the kept rows.
  class Part final : public FactoredCovariance {
   public:
    Part(const Restricted& family, std::unique_ptr<FactoredCovariance> whole)
        : family_(family), whole_(std::move(whole)) {}

    std::size_t size() const override { return family_.size(); }
    double logDeterminant() const override { return whole_->logDeterminant(); }
    std::vector<double> crossProducts(const std::vector<double>& z, std::size_t p) const override {
      return whole_->crossProducts(family_.spread(z, p), p);
    }
    std::vector<double> solve(const std::vector<double>& z, std::size_t p) const override {
      return family_.gathered(whole_->solve(family_.spread(z, p), p), p);
    }
    std::optional<LevelDerivatives> levelDerivatives(const std::vector<double>& z,
                                                     std::size_t p) const override {
      std::optional<LevelDerivatives> d = whole_->levelDerivatives(family_.spread(z, p), p);
      if (d && !d->solved.empty()) {
        d->solved = family_.gathered(d->solved, p);
      }
      return d;
    }
    std::optional<std::vector<double>> levelProducts(const std::vector<double>& w) const override {
      std::optional<std::vector<double>> products = whole_->levelProducts(family_.spread(w, 1));
      if (products) {
        products = family_.gathered(*products, kMultilevelLevels);
      }
      return products;
    }
    // The silent rows' entries of the spread columns are 0, and so is their share of a trace.
    std::optional<std::vector<double>> levelTraces(const std::vector<double>& w,
                                                   std::size_t p) const override {
      return whole_->levelTraces(family_.spread(w, p), p);
    }

   private:
    const Restricted& family_;
    std::unique_ptr<FactoredCovariance> whole_;
  };

 private:
  const MultilevelTreeCovariance& whole_;
  std::vector<std::size_t> kept_;  // per kept row, its effect in the whole family
  std::vector<bool> silent_;       // per row of the extended tree
};

std::unique_ptr<FactoredCovariance> MultilevelTreeCovariance::Restricted::factor(
    const std::vector<double>& sigma2) const {
  assert(sigma2.size() == kMultilevelLevels && "one variance per level");
  return std::make_unique<Part>(*this, std::make_unique<Factor>(whole_, sigma2, &silent_));
}

std::unique_ptr<CovarianceFamily> MultilevelTreeCovariance::restricted(
    const std::vector<bool>& keep) const {
  assert(keep.size() == size() && "one flag per effect");
  if (!sampling_.blocks.empty() || !lowRank_.empty()) {
    return nullptr;
  }
  return std::make_unique<Restricted>(*this, keep);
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
                     "and the " +
                     std::to_string(k) + " × " + std::to_string(k) +
                     " matrix takes such a covariance only up to " +
                     std::to_string(kLargestDenseSampling) +
                     " effects; leave out --dense to take it through the tree");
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
        v += sigma2[kObservationLevel] * observationWeightOf(effects_, i) + effects_.variances[i];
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
                                                 kNoStudy, correlation_, tips_,
                                                 effects_.observationWeight);
}

}  // namespace sylvara
