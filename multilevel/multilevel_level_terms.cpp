// The derivatives of section D's tree route in its variances. Every level's variance enters
// the extended tree's branches linearly (NodeLength, and the tips' extensions), so
// ∂V/∂σ²_l = D·(Σ_e a_el·1_S 1_S′)·D over the edges e, a_el = ∂t_e/∂σ²_l, plus for the study
// level the spanning studies' indicators X·X′ (D·Ũ_s = X): the tree's edge terms give the
// derivatives, and K_l·w is a sum over the edges and the spanning studies.

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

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
// tangent pass, which gives ∂ ln det C̃ and both traces along the four levels at once. With S̃
// the S of σ²_study = 1 and W = (K⁻¹S̃)′, tr(K⁻¹S·∂G) = Σ t_a W(a, b)·∂G(b, a) with t_a = σ²_study
// on the studies' rows and 1 on the blocks', and tr(K⁻¹·∂S·G) = Σ_{a<q} W(a, b)·G(b, a); G
// and ∂G are symmetric, so W's rows are the pass's weights as they stand.
std::vector<double> MultilevelTreeCovariance::woodburyLogDetDerivatives(
    const std::vector<double>& sigma2, const std::vector<double>& extension,
    std::vector<double> inverse) const {
  static_assert(kTangentDirections == kMultilevelLevels, "one direction per level");
  constexpr std::size_t kL = kMultilevelLevels;
  const std::size_t m = columns_;
  const std::size_t q = spanning_.size();
  assert(inverse.size() == m * m && "K⁻¹, Q × Q");
  // Row a of W is column a of K⁻¹S̃, which on the studies' columns is K⁻¹'s own: row a of K⁻¹′.
  // A block's rows mix its own rows of K⁻¹′ through its core (symmetric).
  std::vector<double>& w = inverse;
  std::vector<double> mixed;
  for (const LowRankBlock& block : lowRank_) {
    const std::size_t r = block.rank;
    mixed.assign(r * m, 0.0);
    for (std::size_t a = 0; a < r; ++a) {
      for (std::size_t c = 0; c < r; ++c) {
        const double x = block.core[c * r + a];
        const double* from = &w[(block.first + c) * m];
        for (std::size_t b = 0; b < m; ++b) {
          mixed[a * m + b] += x * from[b];
        }
      }
    }
    std::copy(mixed.begin(), mixed.end(), w.begin() + static_cast<std::ptrdiff_t>(block.first * m));
  }
  std::vector<double> valueRow(m, 0.0);
  std::vector<double> tangentRow(m, 1.0);
  for (std::size_t a = 0; a < q; ++a) {
    valueRow[a] = 1.0;
    tangentRow[a] = sigma2[kStudyLevel];
  }
  GroupWeights weights;
  weights.matrix = &w;
  weights.valueRow = &valueRow;
  weights.tangentRow = &tangentRow;
  apply(sigma2);
  TipGroups groups;
  groups.count = m;
  groups.lists = &groups_;
  const TreeGroupTangents t =
      treeGroupTangents(tree_, extension, postCoefficients_, groups, weights);
  std::vector<double> d(kL, 0.0);
  for (std::size_t l = 0; l < kL; ++l) {
    d[l] = t.logDeterminantTangents[l] + t.groupSumTangents[l];
  }
  d[kStudyLevel] += t.groupSum;
  return d;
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

// tr(W′K_lW) = Σ_e a_el·‖1_S′DW‖² + [l = study]·Σ_t ‖1_t′W‖² over the spanning studies t: the
// sums 1_S′DW up the tree alone, no pass down. The columns go in blocks, so that a node's row
// of sums and its parent's stay in cache however many columns there are.
std::optional<std::vector<double>> MultilevelTreeCovariance::levelTracesAt(
    const std::vector<double>& w, std::size_t p) const {
  if (!sampling_.blocks.empty()) {
    return std::nullopt;
  }
  constexpr std::size_t kL = kMultilevelLevels;
  constexpr std::size_t kBlock = 32;
  const std::size_t k = size();
  assert(w.size() == k * p && "one row per effect");
  const TreeIndex& index = *index_;
  const std::size_t n = index.size();
  const std::vector<double>& a = coefficients_;
  std::vector<double> traces(kL, 0.0);
  std::vector<double> below;
  for (std::size_t first = 0; first < p; first += kBlock) {
    const std::size_t b = std::min(kBlock, p - first);
    below.assign(n * b, 0.0);
    for (std::size_t i = n; i-- > 0;) {
      double* here = &below[i * b];
      if (rowOfNode_[i] != kNoStudy) {
        const std::size_t row = rowOfNode_[i];
        const double* from = &w[first * k + unitOfRow_[row]];
        for (std::size_t c = 0; c < b; ++c) {
          here[c] = from[c * k] / rowScale_[row];
        }
      }
      double square = 0.0;
      for (std::size_t c = 0; c < b; ++c) {
        square += here[c] * here[c];
      }
      for (std::size_t l = 0; l < kL; ++l) {
        traces[l] += a[i * kL + l] * square;
      }
      if (i > 0) {
        double* up = &below[index.parent(i) * b];
        for (std::size_t c = 0; c < b; ++c) {
          up[c] += here[c];
        }
      }
    }
  }
  for (const std::vector<std::size_t>& rows : spanning_) {
    for (std::size_t c = 0; c < p; ++c) {
      double sum = 0.0;
      for (std::size_t row : rows) {
        sum += w[c * k + unitOfRow_[row]];
      }
      traces[kStudyLevel] += sum * sum;
    }
  }
  return traces;
}

}  // namespace sylvara
