#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tree_class/phylo_tree.h"

namespace sylvara {

// Read-only questions about a phylogeny. Tip order, the index of every per-tip list, is the
// order in which a pre-order walk meets the tips (nodes whose isInternal is false).

/// Number of tips.
std::int32_t tipCount(const PhyloTree& tree);

/// Tip names in tip order.
std::vector<std::string> tipNames(const PhyloTree& tree);

/// Tip positions in tip order.
std::vector<PhyloTree::const_pre_order_iterator> tipPositions(const PhyloTree& tree);
std::vector<PhyloTree::pre_order_iterator> tipPositions(PhyloTree& tree);

/// Root distance of every tip, in tip order: TreeIndex's, the branch lengths on the path from the
/// root down to the tip, as stored, added from the root downwards. O(n).
std::vector<double> rootDistances(const PhyloTree& tree);

/// The root distance of one node, TreeIndex's, so equal to its rootDistances entry bit for bit;
/// 0.0 for the root, whatever its node number. Indexes the whole tree: O(n). Precondition: a node
/// of the tree.
double rootDistance(const PhyloTree& tree, PhyloTree::const_position node);

/// rootDistance of the first node in pre-order named `name` ("node" is the root, 0.0). For a
/// name that no node carries it asserts in debug builds and gives the root's 0.0 otherwise.
double rootDistance(const PhyloTree& tree, const std::string& name);

/// The largest root distance of a tip (0.0 when no tip lies further than 0).
double height(const PhyloTree& tree);
/// height from the tips' root distances, already computed.
double height(const std::vector<double>& rootDistances);

/// True when the tips' root distances span at most kUltrametricTolerance of the largest:
/// max − min ≤ kUltrametricTolerance · max. A tree without tips counts as ultrametric.
bool isUltrametric(const PhyloTree& tree);
/// isUltrametric from the tips' root distances, already computed.
bool isUltrametric(const std::vector<double>& rootDistances);

/// Number of internal nodes with more than two children, the root included.
std::int32_t polytomyCount(const PhyloTree& tree);

/// The relative tolerance of isUltrametric, √ε = 2^-26 ≈ 1.49e-8: rounding in the decimal
/// lengths of a time-tree moves its root distances by a few ε relative, whatever its height.
inline constexpr double kUltrametricTolerance = 0x1p-26;

}  // namespace sylvara
