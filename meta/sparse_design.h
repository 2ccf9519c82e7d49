#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace sylvara {

/// The columns X of [y | X] by their non-zero entries: a design of many indicator columns (a
/// categorical moderator of many levels) is mostly zeros, so Z′V⁻¹Z follows from V⁻¹Z in
/// O(nnz·(1 + p)) products instead of the (1 + p)² per row of a pass over every column pair.
struct SparseDesign {
  std::size_t k = 0;               // rows
  std::vector<std::size_t> start;  // column j's entries at [start[j], start[j + 1])
  std::vector<std::size_t> row;
  std::vector<double> value;

  std::size_t columns() const { return start.empty() ? 0 : start.size() - 1; }
};

/// Designs from this many columns on are held sparsely: below it a pass over all column pairs
/// costs little next to the rest of a fit.
inline constexpr std::size_t kSparseDesignColumns = 128;

/// The p columns after y in `yx` (k × (1 + p), column-major) by their non-zero entries, when
/// p ≥ kSparseDesignColumns and at most an eighth of X's entries are non-zero; nullopt otherwise.
std::optional<SparseDesign> sparseDesignOf(const std::vector<double>& yx, std::size_t k,
                                           std::size_t p);

/// Z′S for Z = [y | X] (y the first k entries of `yx`, X `x`) and S = `solved` (k × (1 + p),
/// column-major, V⁻¹Z for the generalised cross-products, Z itself for Z′Z): (1 + p) × (1 + p)
/// row-major, made exactly symmetric by the mean of each pair.
std::vector<double> crossProductsWith(const SparseDesign& x, const std::vector<double>& yx,
                                      const std::vector<double>& solved);

/// M·N′ for M (k × p, column-major) and N (p × p, row-major, lower triangular): k × p,
/// column-major, by BLAS's triangular product.
std::vector<double> denseTimesLowerTransposed(std::vector<double> m, std::size_t k,
                                              const std::vector<double>& n);

/// For A (p × p, row-major, symmetric positive definite, factored A = RR′) the inverse
/// A⁻¹ = N′N, row-major and exactly symmetric, and N = R⁻¹ (row-major, lower triangular) into
/// `rootInverse`: by LAPACK's blocked triangular inverse, where p solves of a column each would
/// cost as much again at a slower pace. The caller has factored A already (it is regular).
std::vector<double> inverseWithRoot(std::vector<double> a, std::size_t p,
                                    std::vector<double>* rootInverse);

}  // namespace sylvara
