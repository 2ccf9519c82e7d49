#include "phylogeny/tree_drawing.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "phylogeny/quoted_text.h"
#include "tree_class/tree_traversal.h"

namespace sylvara {
namespace {

std::size_t deepestTip(const PhyloTree& tree) {
  std::size_t maxDepth = 0;
  for (const auto& it : preorder(tree)) {
    if (!it.node().isInternal) {
      maxDepth = std::max(maxDepth, it.depth());
    }
  }
  return maxDepth;
}

}  // namespace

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
  const std::size_t width = deepestTip(tree) + 2;
  std::vector<bool> laterSibling;  // per level of the current path
  std::string line;
  for (const auto& it : preorder(tree)) {
    const std::size_t depth = it.depth();
    laterSibling.resize(depth + 1);
    laterSibling[depth] = !it.is_last_child();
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
      if (it.node().isInternal) {
        line += glyphs.opening;
      } else {
        line += glyphs.horizontal;
        appendEscaped(&line, it.node().name);
      }
      ++cells;
    }
    line.append(width - cells, ' ');
    line += '\n';
    out << line;
  }
}

// printTree's rows counted rather than written: the vertical lines among a row's first cells
// are a prefix count over the current path, kept per level.
std::uintmax_t drawingSize(const PhyloTree& tree, const DrawingGlyphs& glyphs) {
  const std::size_t width = deepestTip(tree) + 2;
  std::vector<bool> laterSibling;
  std::vector<std::uintmax_t> verticalsAbove{0};  // [d]: later-sibling flags on levels < d
  std::uintmax_t bytes = 0;
  for (const auto& it : preorder(tree)) {
    const std::size_t depth = it.depth();
    laterSibling.resize(depth + 1);
    laterSibling[depth] = !it.is_last_child();
    verticalsAbove.resize(depth + 2);
    verticalsAbove[depth + 1] = verticalsAbove[depth] + (laterSibling[depth] ? 1 : 0);
    std::size_t cells = std::min(depth, width);
    const std::uintmax_t verticals = verticalsAbove[cells];
    bytes += verticals * glyphs.vertical.size() + (cells - verticals);
    if (cells < width) {
      bytes += (laterSibling[depth] ? glyphs.tee : glyphs.corner).size();
      ++cells;
    }
    if (cells < width) {
      if (it.node().isInternal) {
        bytes += glyphs.opening.size();
      } else {
        const std::string& name = it.node().name;
        bytes +=
            glyphs.horizontal.size() + name.size() +
            3 * static_cast<std::uintmax_t>(std::count_if(name.begin(), name.end(), isControlByte));
      }
      ++cells;
    }
    bytes += (width - cells) + 1;
  }
  return bytes;
}

}  // namespace sylvara
