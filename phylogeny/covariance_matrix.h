#pragma once

#include <newmat/newmat.h>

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

/// M, n×n in tip order: M(i, j) is the root distance of the most recent common ancestor of tips
/// i and j, M(i, i) tip i's root distance. Built from the tree's structure; every branch length
/// enters as roundedBranchLength gives it and the root's own length never does. O(n²).
/// Throws std::bad_alloc when the matrix cannot be allocated.
NEWMAT::Matrix sharedBranchMatrix(const PhyloTree& tree);

/// R(i, j) = M(i, j) / ((M(i, i) + M(j, j)) / 2). A zero diagonal entry gives 0/0 (NaN).
NEWMAT::Matrix toCorrelation(const NEWMAT::Matrix& m);

/// V = S·R·S with S = diag(√D(i, i)) for i up to R's order: V(i, j) = √D(i, i)·R(i, j)·√D(j, j).
/// D must be at least as large as R.
NEWMAT::Matrix scaleByVariances(const NEWMAT::Matrix& r, const NEWMAT::Matrix& d);

/// D, n×n: the tips' `variance` on the diagonal in tip order, 0 elsewhere.
NEWMAT::Matrix tipVarianceMatrix(const PhyloTree& tree);

/// Root distance of every tip in tip order, exactly as on M's diagonal. O(n).
std::vector<double> tipRootDistances(const PhyloTree& tree);

/// Writes the lower triangle (diagonal included) of V = S·R·S, S = diag(√variances[i]), into
/// the row-major array `a` with leading dimension `lda` ≥ n, n = number of tips = the length of
/// `variances`. M is built in the buffer and turned into R, then V, in place; the strict upper
/// triangle is not touched. Returns the tip-order indices of the tips at root distance 0; when
/// there are any, R is undefined and the lower triangle holds M only.
std::vector<std::size_t> writeCovarianceLower(const PhyloTree& tree, const double* variances,
                                              double* a, std::size_t lda);

/// Copies the strict lower triangle of the row-major n×n array onto its upper triangle.
void mirrorLowerTriangle(double* a, std::size_t n, std::size_t lda);

}  // namespace sylvara
