#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "phylogeny/tree_gls.h"
#include "tree_class/phylo_tree.h"
#include "tree_class/tree_index.h"

namespace sylvara {

/// One node's two Gaussian messages about its own value, for the tree covariance C plus
/// diag(tipExtension) with the root's value fixed at 0: (x, V) from the tips below it, and
/// (m, O) from everything else, O including the node's own branch (a tip's extension with it).
/// A tip's (x, V) is its row of z with variance 0, and its (m, O) the conditional law of its
/// value given the other tips.
struct NodeMessages {
  std::size_t node = 0;  // pre-order index
  std::size_t tip = 0;   // the first tip below it, in tip order
  bool isTip = false;
  const double* up = nullptr;       // x, one value per column
  double upVariance = 0.0;          // V
  const double* outside = nullptr;  // m
  double outsideVariance = 0.0;     // O
};

/// Called once for every node below which a tip lies (the root only when it is a tip), parents
/// before children; returns false where C is singular at that node.
using MessageVisitor = std::function<bool(const NodeMessages&)>;

/// The two message passes over the columns z (k × columns, column-major, read through `rows` as
/// treeCrossProducts reads them): upward in reverse pre-order, each node's message from the tips
/// below it, a branch of length t adding t to the variance of what it tells its parent; then
/// downward in pre-order, the outside message of child c of node n as n's own outside message
/// combined with the upward messages of c's siblings, then t_c added. The siblings enter
/// through prefix and suffix combinations, never as a total minus c's share, which cancels when
/// one child dominates. O(n·columns). Throws what treeCrossProducts throws for the same tree
/// (a singular C, a negative or infinite length), and a SingularTreeCovariance naming the tip
/// where the passes met one that the cross-products pass let through by rounding.
void treeMessages(const PhyloTree& tree, const std::vector<double>& tipExtension,
                  const std::vector<double>& z, std::size_t columns, const TipRows& rows,
                  const MessageVisitor& visit);

/// The same passes over `index`, a view of `tree` whose shape is unchanged since it was built
/// (its lengths may have changed: the passes read them from the nodes), so that a caller that
/// passes over one tree many times indexes it once.
void treeMessages(const PhyloTree& tree, const TreeIndex& index,
                  const std::vector<double>& tipExtension, const std::vector<double>& z,
                  std::size_t columns, const TipRows& rows, const MessageVisitor& visit);

/// Z′C⁻¹Z and ln det C as treeCrossProducts gives them without group columns, over an index of
/// the tree as treeMessages takes one: the upward pass of the messages, each merge of two
/// estimates adding its contrast's δδ′/s and ln s. The same figures to rounding (siblings merge
/// in the other order); the same errors.
TreeCrossProducts treeCrossProducts(const PhyloTree& tree, const TreeIndex& index,
                                    const std::vector<double>& tipExtension,
                                    const std::vector<double>& z, int columns,
                                    const TipRows& rows = {});

/// C⁻¹z for the tree covariance C plus diag(tipExtension) (as treeCrossProducts defines it), z read
/// through `rows` exactly as treeCrossProducts reads it (row map and scale); the result is
/// k × columns, column-major, in tip order and not scaled back. Two iterative passes over the
/// tree, O(k·columns) time and memory. Takes the same trees and throws the same errors as
/// treeCrossProducts (SingularTreeCovariance naming the same tips, NumericalError for a negative
/// or non-finite length or extension).
std::vector<double> treeSolve(const PhyloTree& tree, const std::vector<double>& tipExtension,
                              const std::vector<double>& z, int columns, const TipRows& rows = {});

/// treeSolve over an index of the tree, as treeMessages takes one.
std::vector<double> treeSolve(const PhyloTree& tree, const TreeIndex& index,
                              const std::vector<double>& tipExtension, const std::vector<double>& z,
                              int columns, const TipRows& rows = {});

}  // namespace sylvara
