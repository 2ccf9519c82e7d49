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

/// Path length from the node up to the root: branch lengths added from the node upwards, the
/// root's own length never. The walk ends at the node without parent, so it also holds for a
/// pruned tree whose root kept another node number. Precondition: a node of the tree.
double rootDistance(const PhyloTree& tree, PhyloTree::const_position node);

/// rootDistance of the first node in pre-order named `name` ("node" is the root, 0.0). For a
/// name that no node carries it asserts in debug builds and gives the root's 0.0 otherwise.
double rootDistance(const PhyloTree& tree, const std::string& name);

/// The largest root-to-tip path length (0.0 when no tip lies further than 0).
double height(const PhyloTree& tree);

/// True when every tip's root distance differs from the first tip's by at most 1e-15
/// (absolute). A tree without tips counts as ultrametric.
bool isUltrametric(const PhyloTree& tree);

/// Number of internal nodes with more than two children, the root included.
std::int32_t polytomyCount(const PhyloTree& tree);

/// The first node in pre-order named `name`; the root when none is (end() for an empty tree).
PhyloTree::const_pre_order_iterator findNode(const PhyloTree& tree, const std::string& name);
PhyloTree::pre_order_iterator findNode(PhyloTree& tree, const std::string& name);

/// The absolute tolerance of isUltrametric.
inline constexpr double kUltrametricTolerance = 1e-15;

}  // namespace sylvara
