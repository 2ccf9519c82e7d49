#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tree_class/phylo_tree.h"

namespace sylvara {

/// The text a default-configured stream writes for x: general notation, 6 significant digits,
/// trailing zeros dropped (2.0 → "2", 1234567 → "1.23457e+06").
std::string formatReal(double x);

/// x as formatReal writes it, read back: x to 6 significant digits. Equal to parsing
/// formatReal(x), without building a string.
double roundedBranchLength(double x);

/// Sets every branch length to roundedBranchLength of itself, once for the whole tree: the
/// lengths with which they enter section B's covariance M. O(n).
void roundBranchLengths(PhyloTree& tree);

/// Writes the lower triangle (diagonal included) of V = S·R·S, S = diag(√variances[i]), into
/// the row-major array `a` with leading dimension `lda` ≥ n, n = number of tips = the length of
/// `variances`, where M(i, j) is the root distance of the most recent common ancestor of tips i
/// and j (lengths as stored) and R(i, j) = M(i, j) / ((M(i, i) + M(j, j)) / 2). M is built in the
/// buffer and turned into R, then V, in place; the strict upper triangle is not touched. Returns
/// the tip-order indices of the tips at root distance 0 (M's diagonal is rootDistances); when there
/// are any, R is undefined and the lower triangle holds M only. O(n²).
std::vector<std::size_t> writeCovarianceLower(const PhyloTree& tree, const double* variances,
                                              double* a, std::size_t lda);

}  // namespace sylvara
