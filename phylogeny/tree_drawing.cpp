#include "phylogeny/tree_drawing.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/quoted_text.h"
#include "tree_class/tree_index.h"

namespace sylvara {
namespace {

// Node numbers in 32 bits, as TreeIndex holds them.
constexpr std::uint32_t kNone = UINT32_MAX;

std::size_t deepestTip(const TreeIndex& index) {
  std::size_t maxDepth = 0;
  for (std::size_t t = 0; t < index.tipCount(); ++t) {
    maxDepth = std::max(maxDepth, index.depth(index.tipNode(t)));
  }
  return maxDepth;
}

// For each node, the deepest ancestor that owns one of its row's first `width` cells (the
// ancestor at depth j − 1 owns cell j), or kNone for the root. Below depth `width` a node's
// row has the same leading cells as its parent's.
std::vector<std::uint32_t> leadingOwners(const TreeIndex& index, std::size_t width) {
  std::vector<std::uint32_t> owner(index.size(), kNone);
  for (std::size_t i = 1; i < index.size(); ++i) {
    const std::size_t up = index.parent(i);
    owner[i] = index.depth(i) <= width ? static_cast<std::uint32_t>(up) : owner[up];
  }
  return owner;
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
// parent, without the grid: a row's leading cells are read off its ancestors, at most `width`
// of them. Cells beyond maxDepth + 2 (only an internal node without children can reach them)
// are not written.
void printTree(std::ostream& out, const PhyloTree& tree, const DrawingGlyphs& glyphs) {
  const TreeIndex index(tree);
  const std::size_t width = deepestTip(index) + 2;
  const std::vector<std::uint32_t> owner = leadingOwners(index, width);
  const std::string blank = " ";
  std::vector<const std::string*> leading;  // the row's leading cells, right to left
  std::string line;
  for (std::size_t i = 0; i < index.size(); ++i) {
    leading.clear();
    const std::size_t first = owner[i] == kNone ? TreeIndex::kNoParent : owner[i];
    for (std::size_t a = first; a != TreeIndex::kNoParent; a = index.parent(a)) {
      leading.push_back(index.isLastChild(a) ? &blank : &glyphs.vertical);
    }
    line.clear();
    for (auto cell = leading.rbegin(); cell != leading.rend(); ++cell) {
      line += **cell;
    }
    std::size_t cells = leading.size();
    if (cells < width) {
      line += index.isLastChild(i) ? glyphs.corner : glyphs.tee;
      ++cells;
    }
    if (cells < width) {
      const TreeNode& node = index.node(i);
      if (node.isInternal) {
        line += glyphs.opening;
      } else {
        line += glyphs.horizontal;
        appendEscaped(&line, node.name);
      }
      ++cells;
    }
    line.append(width - cells, ' ');
    line += '\n';
    out << line;
  }
}

// printTree's rows counted rather than written: a row's vertical lines are those of its
// leading cells' owner and that owner's ancestors, a count kept per node.
std::uintmax_t drawingSize(const PhyloTree& tree, const DrawingGlyphs& glyphs) {
  const TreeIndex index(tree);
  const std::size_t width = deepestTip(index) + 2;
  const std::vector<std::uint32_t> owner = leadingOwners(index, width);
  std::vector<std::uint32_t> laterSiblings(index.size());  // the node and its ancestors
  std::uintmax_t bytes = 0;
  for (std::size_t i = 0; i < index.size(); ++i) {
    const bool later = !index.isLastChild(i);
    const std::size_t up = index.parent(i);
    laterSiblings[i] = (up == TreeIndex::kNoParent ? 0 : laterSiblings[up]) + (later ? 1 : 0);
    std::size_t cells = std::min(index.depth(i), width);
    const std::uintmax_t verticals = owner[i] == kNone ? 0 : laterSiblings[owner[i]];
    bytes += verticals * glyphs.vertical.size() + (cells - verticals);
    if (cells < width) {
      bytes += (later ? glyphs.tee : glyphs.corner).size();
      ++cells;
    }
    if (cells < width) {
      const TreeNode& node = index.node(i);
      if (node.isInternal) {
        bytes += glyphs.opening.size();
      } else {
        const std::string& name = node.name;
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
