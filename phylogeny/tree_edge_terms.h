#pragma once

#include <cstddef>
#include <vector>

#include "phylogeny/tree_messages.h"
#include "tree_class/phylo_tree.h"

namespace sylvara {

/// What the derivatives of a tree covariance C (plus diag(tipExtension), as treeCrossProducts
/// defines it) in its edge lengths are made of. C = Σ_e t_e·1_S 1_S′ over the edges e (the
/// branch above a node, a tip's extension counting as its branch; the root's own length never
/// counts), S the tips below e, so
///   ∂ ln det C/∂t_e = 1_S′C⁻¹1_S   and   ∂(z′C⁻¹w)/∂t_e = −(1_S′C⁻¹z)(1_S′C⁻¹w).
struct TreeEdgeTerms {
  std::size_t columns = 0;
  std::vector<double> conductance;  // per node in pre-order, 1_S′C⁻¹1_S (0 where no edge counts)
  std::vector<double> projection;  // per node, 1_S′C⁻¹z_c for each column c: n × columns
};

/// The edge terms for the columns z (k × columns, column-major, read through `rows` as
/// treeSolve reads them), from the two message passes (treeMessages): with (x, V) the estimate of
/// a node's value from the tips below it and (m, O) the one from everything else, O including
/// the node's own branch, 1_S′C⁻¹1_S = 1/(V + O) and 1_S′C⁻¹z = (x − m)/(V + O). O(n·columns)
/// time and memory. Takes the same trees and throws the same errors as treeSolve.
TreeEdgeTerms treeEdgeTerms(const PhyloTree& tree, const std::vector<double>& tipExtension,
                            const std::vector<double>& z, int columns, const TipRows& rows = {});

/// treeEdgeTerms over an index of the tree, as treeMessages takes one.
TreeEdgeTerms treeEdgeTerms(const PhyloTree& tree, const TreeIndex& index,
                            const std::vector<double>& tipExtension, const std::vector<double>& z,
                            int columns, const TipRows& rows = {});

}  // namespace sylvara
