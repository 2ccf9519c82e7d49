#include "phylogeny/tree_drawing.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace sylvara {

DrawingGlyphs cp437Glyphs() { return {"\xC0", "\xC3", "\xB3", "\xBF", "\xC4"}; }

DrawingGlyphs utf8Glyphs() { return {"\u2514", "\u251C", "\u2502", "\u2510", "\u2500"}; }

// The tree ((a:1,b:1):1,c:2); is drawn as (each line four cells wide, "·" marks a blank):
//   └┐··
//   ·├┐·
//   ·│├─a
//   ·│└─b
//   ·└─c·
//
// Row of a node v at depth d, cells numbered from 1:
//   cell j (1 <= j <= d): │ when v's ancestor at depth j-1 has a later sibling (whose branch
//                         passes this row on its way up to the parent), else a blank;
//   cell d+1:             ├ when v itself has a later sibling, else └;
//   cell d+2:             ┐ for an internal node, ─ and the name for a tip;
//   further cells:        blanks up to maxDepth + 2.
// That is the whole of a grid whose vertical lines are traced upwards from each node to its
// parent, without the grid: one flag per level of the current path is all the state. Cells
// beyond maxDepth + 2 (only an internal node without children can reach them) are not written.
void printTree(std::ostream& out, const PhyloTree& tree, const DrawingGlyphs& glyphs) {
  if (tree.empty()) {
    return;
  }
  using Position = PhyloTree::const_pre_order_iterator;
  const Position root = tree.begin();

  // Visits every node in pre-order with its depth; iterative, so deep trees are safe.
  auto walk = [&tree, root](auto&& visit) {
    Position node = root;
    std::size_t depth = 0;
    for (;;) {
      visit(node, depth);
      Position child = tree.first_child(node);
      if (!child.is_null()) {
        node = child;
        ++depth;
        continue;
      }
      while (depth > 0 && tree.next_sibling(node).is_null()) {
        node = tree.parent(node);
        --depth;
      }
      if (depth == 0) {
        return;
      }
      node = tree.next_sibling(node);
    }
  };

  std::size_t maxDepth = 0;
  walk([&maxDepth](Position node, std::size_t depth) {
    if (!node->isInternal) {
      maxDepth = std::max(maxDepth, depth);
    }
  });
  const std::size_t width = maxDepth + 2;

  std::vector<bool> laterSibling;  // per level of the current path
  std::string line;
  walk([&](Position node, std::size_t depth) {
    laterSibling.resize(depth + 1);
    laterSibling[depth] = depth > 0 && !tree.next_sibling(node).is_null();
    line.clear();
    std::size_t cells = 0;
    for (; cells < depth && cells < width; ++cells) {
      line += laterSibling[cells] ? glyphs.vertical : " ";
    }
    if (cells < width) {
      line += laterSibling[depth] ? glyphs.tee : glyphs.corner;
      ++cells;
    }
    if (cells < width) {
      if (node->isInternal) {
        line += glyphs.opening;
      } else {
        line += glyphs.horizontal;
        line += node->name;
      }
      ++cells;
    }
    line.append(width - cells, ' ');
    line += '\n';
    out << line;
  });
}

}  // namespace sylvara
