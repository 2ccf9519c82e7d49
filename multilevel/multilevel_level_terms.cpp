// The derivatives of section D's tree route in its variances. Every level's variance enters
// the extended tree's branches linearly (NodeLength, and the tips' extensions), so
// ∂V/∂σ²_l = D·(Σ_e a_el·1_S 1_S′)·D over the edges e, a_el = ∂t_e/∂σ²_l, plus for the study
// level the spanning studies' indicators X·X′ (D·Ũ_s = X): the tree's edge terms give the
// derivatives, and K_l·w is a sum over the edges and the spanning studies.

#include <cassert>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "meta/lu_factor.h"
#include "multilevel/multilevel_covariance.h"
#include "phylogeny/tree_edge_terms.h"
#include "phylogeny/tree_gls.h"
#include "tree_class/tree_index.h"

namespace sylvara {

std::vector<double> MultilevelTreeCovariance::edgeCoefficients() const {
  constexpr std::size_t kL = kMultilevelLevels;
  std::vector<double> a(lengths_.size() * kL, 0.0);
  std::size_t node = 0;
  std::size_t row = 0;
  for (const TreeNode& n : std::as_const(tree_)) {
    double* out = &a[node * kL];
    if (!n.isInternal) {
      // The extension (σ²_observation·wᵢ + vᵢ, + σ²_study for a study's only effect)·M(s, s).
      out[kObservationLevel] = rowWeight_[row] * rowDepth_[row];
      if (rowSingleStudy_[row]) {
        out[kStudyLevel] = rowDepth_[row];
      }
      ++row;
    } else if (node > 0) {  // the root's own length never counts
      const NodeLength& l = lengths_[node];
      out[kPhylogenyLevel] = l.phylogenyLength;
      if (l.level != kMultilevelLevels) {
        out[l.level] += l.depth;
      }
    }
    ++node;
  }
  return a;
}

// With z̃ = D⁻¹z, r_e = 1_S′C̃⁻¹z̃ and g_e = 1_S′C̃⁻¹1_S (treeEdgeTerms):
//   ∂ ln det V/∂σ²_l = Σ_e a_el·g_e,   Z′V⁻¹K_lV⁻¹Z = Σ_e a_el·r_e r_e′.
std::optional<LevelDerivatives> MultilevelTreeCovariance::levelDerivativesAt(
    const std::vector<double>& sigma2, const std::vector<double>& extension,
    const std::vector<double>& z, std::size_t p) const {
  if (columns_ > 0 || !sampling_.blocks.empty()) {
    return std::nullopt;
  }
  constexpr std::size_t kL = kMultilevelLevels;
  apply(sigma2);
  TipRows rows;
  rows.scale = &rowScale_;
  rows.row = &unitOfRow_;
  const TreeEdgeTerms terms =
      treeEdgeTerms(tree_, *index_, extension, z, static_cast<int>(p), rows);
  const std::vector<double>& a = coefficients_;
  LevelDerivatives d;
  d.logDet.assign(kL, 0.0);
  d.sandwiches.assign(kL * p * p, 0.0);
  // A tip's edge term is its row of C̃⁻¹z̃, so V⁻¹z = D⁻¹C̃⁻¹z̃ comes with them.
  const std::size_t k = size();
  d.solved.assign(k * p, 0.0);
  for (std::size_t e = 0; e < terms.conductance.size(); ++e) {
    const double* r = &terms.projection[e * p];
    if (rowOfNode_[e] != kNoStudy) {
      const std::size_t row = rowOfNode_[e];
      for (std::size_t c = 0; c < p; ++c) {
        d.solved[c * k + unitOfRow_[row]] = rowScale_[row] * r[c];
      }
    }
    for (std::size_t l = 0; l < kL; ++l) {
      const double coefficient = a[e * kL + l];
      if (coefficient == 0.0) {
        continue;
      }
      d.logDet[l] += coefficient * terms.conductance[e];
      double* s = &d.sandwiches[l * p * p];
      for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t j = 0; j <= i; ++j) {
          s[i * p + j] += coefficient * r[i] * r[j];
        }
      }
    }
  }
  for (std::size_t l = 0; l < kL; ++l) {
    double* s = &d.sandwiches[l * p * p];
    for (std::size_t i = 0; i < p; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        s[j * p + i] = s[i * p + j];
      }
    }
  }
  return d;
}

// With Woodbury's columns, ln det V = ln det C̃ + ln det K − Σ ln M(s, s), K = I + S·G and
// G = Ũ′C̃⁻¹Ũ, so
//   ∂ ln det V/∂σ²_l = ∂ ln det C̃/∂σ²_l + tr(K⁻¹(∂S/∂σ²_l·G + S·∂G/∂σ²_l)),
// S depending on σ²_study alone (its first q diagonal entries); the edges' coefficients seed a
// tangent pass, which gives ∂ ln det C̃ and ∂G along the four levels at once.
std::vector<double> MultilevelTreeCovariance::woodburyLogDetDerivatives(
    const std::vector<double>& sigma2, const std::vector<double>& extension) const {
  static_assert(kTangentDirections == kMultilevelLevels, "one direction per level");
  constexpr std::size_t kL = kMultilevelLevels;
  apply(sigma2);
  TipGroups groups;
  groups.count = columns_;
  groups.lists = &groups_;
  const TreeGroupTangents t = treeGroupTangents(tree_, extension, postCoefficients_, groups);
  const std::size_t m = columns_;
  const std::size_t q = spanning_.size();
  const std::vector<double>& g = t.groupProducts;
  // S, row-major: σ²_study on the studies' diagonal, each block's core on its own.
  std::vector<double> s(m * m, 0.0);
  for (std::size_t a = 0; a < q; ++a) {
    s[a * m + a] = sigma2[kStudyLevel];
  }
  for (const LowRankBlock& block : lowRank_) {
    for (std::size_t a = 0; a < block.rank; ++a) {
      for (std::size_t b = 0; b < block.rank; ++b) {
        s[(block.first + a) * m + block.first + b] = block.core[a * block.rank + b];
      }
    }
  }
  const std::vector<double> core = blockTimes(s, g);
  std::vector<double> k = core;
  for (std::size_t a = 0; a < m; ++a) {
    k[a * m + a] += 1.0;
  }
  std::vector<double> identity(m * m, 0.0);
  for (std::size_t a = 0; a < m; ++a) {
    identity[a * m + a] = 1.0;
  }
  // Column-major K⁻¹ read row-major is K⁻¹′: entry (a, b) of `inverse` is K⁻¹(b, a). S is
  // symmetric, so S·K⁻¹′ = (K⁻¹S)′, a product that skips S's zeros; ∂G is symmetric, so
  // tr(K⁻¹S·∂G) is the sum of the entrywise products of (K⁻¹S)′ and ∂G.
  const std::vector<double> inverse =
      LuFactor(std::move(k), m, "the covariance of the studies and sampling blocks that span")
          .solve(std::move(identity), m);
  const std::vector<double> ks = blockTimes(s, inverse);  // (K⁻¹S)′
  std::vector<double> d(kL, 0.0);
  for (std::size_t l = 0; l < kL; ++l) {
    const double* dg = &t.groupTangents[l * m * m];
    double trace = 0.0;
    for (std::size_t e = 0; e < m * m; ++e) {
      trace += ks[e] * dg[e];
    }
    d[l] = t.logDeterminantTangents[l] + trace;
  }
  // tr(K⁻¹·∂S·G), ∂S the identity on the studies' block.
  for (std::size_t a = 0; a < q; ++a) {
    for (std::size_t b = 0; b < m; ++b) {
      d[kStudyLevel] += g[a * m + b] * inverse[a * m + b];
    }
  }
  return d;
}

// A·B for m × m row-major A and B, skipping A's zeros (S is mostly empty).
std::vector<double> MultilevelTreeCovariance::blockTimes(const std::vector<double>& a,
                                                         const std::vector<double>& b) const {
  const std::size_t m = columns_;
  std::vector<double> out(m * m, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t c = 0; c < m; ++c) {
      const double x = a[i * m + c];
      if (x == 0.0) {
        continue;
      }
      for (std::size_t j = 0; j < m; ++j) {
        out[i * m + j] += x * b[c * m + j];
      }
    }
  }
  return out;
}

// Z′V⁻¹K_lV⁻¹Z = Y′(K_l·Y), K_l·Y a column at a time.
std::vector<double> MultilevelTreeCovariance::sandwichesOf(const std::vector<double>& y,
                                                           std::size_t p) const {
  constexpr std::size_t kL = kMultilevelLevels;
  const std::size_t k = size();
  std::vector<double> out(kL * p * p, 0.0);
  for (std::size_t j = 0; j < p; ++j) {
    const std::vector<double> column(y.begin() + static_cast<std::ptrdiff_t>(j * k),
                                     y.begin() + static_cast<std::ptrdiff_t>((j + 1) * k));
    const std::vector<double> products = *levelProductsAt(column);
    for (std::size_t l = 0; l < kL; ++l) {
      for (std::size_t i = j; i < p; ++i) {
        double dot = 0.0;
        for (std::size_t r = 0; r < k; ++r) {
          dot += y[i * k + r] * products[l * k + r];
        }
        out[l * p * p + i * p + j] = out[l * p * p + j * p + i] = dot;
      }
    }
  }
  return out;
}

// K_l·w = D·Σ_e a_el·1_S(1_S′Dw): the sums 1_S′Dw up the tree, then their weighted sums down
// from the root to each tip; a spanning study adds its effects' sum of w to each of them.
std::optional<std::vector<double>> MultilevelTreeCovariance::levelProductsAt(
    const std::vector<double>& w) const {
  if (!sampling_.blocks.empty()) {
    return std::nullopt;
  }
  constexpr std::size_t kL = kMultilevelLevels;
  const std::size_t k = size();
  assert(w.size() == k && "one entry per effect");
  const TreeIndex& index = *index_;
  const std::size_t n = index.size();
  const std::vector<double>& a = coefficients_;
  std::vector<double> below(n, 0.0);
  for (std::size_t i = n; i-- > 0;) {
    if (rowOfNode_[i] != kNoStudy) {
      const std::size_t row = rowOfNode_[i];
      below[i] = w[unitOfRow_[row]] / rowScale_[row];
    }
    if (i > 0) {
      below[index.parent(i)] += below[i];
    }
  }
  std::vector<double> along(n * kL, 0.0);
  std::vector<double> out(k * kL, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t l = 0; l < kL; ++l) {
      along[i * kL + l] =
          (i > 0 ? along[index.parent(i) * kL + l] : 0.0) + a[i * kL + l] * below[i];
    }
    if (rowOfNode_[i] != kNoStudy) {
      const std::size_t row = rowOfNode_[i];
      for (std::size_t l = 0; l < kL; ++l) {
        out[l * k + unitOfRow_[row]] = along[i * kL + l] / rowScale_[row];
      }
    }
  }
  for (const std::vector<std::size_t>& rows : spanning_) {
    double sum = 0.0;
    for (std::size_t row : rows) {
      sum += w[unitOfRow_[row]];
    }
    for (std::size_t row : rows) {
      out[kStudyLevel * k + unitOfRow_[row]] += sum;
    }
  }
  return out;
}

}  // namespace sylvara
