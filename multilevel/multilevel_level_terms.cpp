// The derivatives of section D's tree route in its variances. Every level's variance enters
// the extended tree's branches linearly (NodeLength, and the tips' extensions), so
// ∂V/∂σ²_l = D·(Σ_e a_el·1_S 1_S′)·D over the edges e, a_el = ∂t_e/∂σ²_l: the tree's edge terms
// give the derivatives, and K_l·w is a sum over the edges too.

#include <cassert>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "multilevel/multilevel_covariance.h"
#include "phylogeny/tree_edge_terms.h"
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
      // The extension (σ²_observation + vᵢ, + σ²_study for a study's only effect)·M(s, s).
      out[kObservationLevel] = rowDepth_[row];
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
  if (!spanning_.empty() || !sampling_.blocks.empty()) {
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

// K_l·w = D·Σ_e a_el·1_S(1_S′Dw): the sums 1_S′Dw up the tree, then their weighted sums down
// from the root to each tip.
std::optional<std::vector<double>> MultilevelTreeCovariance::levelProductsAt(
    const std::vector<double>& w) const {
  if (!spanning_.empty() || !sampling_.blocks.empty()) {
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
  return out;
}

}  // namespace sylvara
