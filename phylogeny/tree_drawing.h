#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "tree_class/phylo_tree.h"

namespace sylvara {

/// The five pieces a drawing is made of; each is written as given (one byte or several).
struct DrawingGlyphs {
  std::string corner;      // └ where a branch leaves its parent's vertical line
  std::string tee;         // ├ a branch with further siblings below it
  std::string vertical;    // │ a line passing a row
  std::string opening;     // ┐ an internal node opening down to its children
  std::string horizontal;  // ─ before a tip's name
};

/// The single code page 437 bytes of the console.
DrawingGlyphs cp437Glyphs();
/// The same characters in UTF-8.
DrawingGlyphs utf8Glyphs();

/// Draws the tree, one line per node in pre-order, one column per level, each line padded
/// with blanks to maxDepth + 2 cells (maxDepth: the deepest tip) and ended by "\n". Branch
/// lengths play no part; tip names are written as escapedText writes them. Streams row by row
/// in O(n) memory, but its output grows as nodes × depth. Writes nothing for an empty
/// tree.
void printTree(std::ostream& out, const PhyloTree& tree, const DrawingGlyphs& glyphs);

/// The number of bytes printTree would write, in O(n) time without drawing.
std::uintmax_t drawingSize(const PhyloTree& tree, const DrawingGlyphs& glyphs);

/// The largest drawing worth writing, 64 MiB: a caterpillar of 5 000 tips already draws 50 MB,
/// more than anyone reads, and 10^6 nested parentheses would draw 10^12 bytes.
inline constexpr std::uintmax_t kLargestUsefulDrawing = std::uintmax_t{64} << 20;

}  // namespace sylvara
