#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "meta/dense_covariance.h"
#include "meta/factored_covariance.h"

namespace sylvara {

/// Section D's V as a k × k matrix factored by LAPACK, which also knows the matrices K_l of its
/// four levels in their order (phylogeny A[s, s'], [same species], [same study], observation
/// diag(wᵢ)):
/// its level derivatives are the O(k³) check of the tree's.
class MultilevelDenseFactor final : public FactoredCovariance {
 public:
  /// Factors the row-major k × k `matrix` (lower triangle read) as DenseCovariance does, and
  /// throws as it does. Per effect its species (tip order) and study (`noStudy` for none); A is
  /// tips × tips; `weight` the observation level's wᵢ, empty for 1. The four vectors must
  /// outlive the factor.
  MultilevelDenseFactor(std::vector<double> matrix, const std::vector<std::size_t>& species,
                        const std::vector<std::size_t>& study, std::size_t noStudy,
                        const std::vector<double>& correlation, std::size_t tips,
                        const std::vector<double>& weight);

  std::size_t size() const override { return v_.size(); }
  double logDeterminant() const override { return v_.logDeterminant(); }
  std::vector<double> crossProducts(const std::vector<double>& z, std::size_t p) const override {
    return v_.crossProducts(z, p);
  }
  std::vector<double> solve(const std::vector<double>& z, std::size_t p) const override {
    return v_.solve(z, p);
  }
  /// tr(V⁻¹K_l) from V⁻¹ (k solves) and (V⁻¹Z)′K_l(V⁻¹Z): O(k³).
  std::optional<LevelDerivatives> levelDerivatives(const std::vector<double>& z,
                                                   std::size_t p) const override;
  /// The k × k products, O(k²) a level.
  std::optional<std::vector<double>> levelProducts(const std::vector<double>& w) const override;

 private:
  // K_l(i, j).
  double entry(std::size_t l, std::size_t i, std::size_t j) const;

  DenseCovariance v_;
  const std::vector<std::size_t>* species_;
  const std::vector<std::size_t>* study_;
  std::size_t noStudy_;
  const std::vector<double>* correlation_;
  std::size_t tips_;
  const std::vector<double>* weight_;
};

}  // namespace sylvara
