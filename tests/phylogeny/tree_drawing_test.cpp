#include "phylogeny/tree_drawing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "phylogeny/newick_reader.h"
#include "phylogeny/tree_queries.h"
#include "tests/phylogeny/random_newick.h"

namespace sylvara {
namespace {

std::string draw(const PhyloTree& tree, const DrawingGlyphs& glyphs) {
  std::ostringstream out;
  printTree(out, tree, glyphs);
  return out.str();
}

std::string drawText(const std::string& text, const DrawingGlyphs& glyphs) {
  return draw(parseNewickText(text, "t"), glyphs);
}

// The drawing as first defined: a rows x columns grid of codes, vertical lines traced upwards
// from every node until the parent's opening or an earlier sibling's corner.
std::string gridDrawing(const PhyloTree& tree, const DrawingGlyphs& g) {
  enum { kEmpty = 0, kVertical = 1, kTee = 3, kCorner = 5, kOpening = 7, kTip = -1 };
  std::size_t maxDepth = 0;
  std::vector<std::string> names;
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    if (!it->isInternal) {
      maxDepth = std::max(maxDepth, tree.depth(it));
      names.push_back(it->name);
    }
  }
  const std::size_t rows = tree.size();
  const std::size_t cols = maxDepth + 2;
  std::vector<std::vector<int>> cell(rows + 1, std::vector<int>(cols + 1, kEmpty));
  std::size_t r = 1;
  for (auto it = tree.begin(); it != tree.end(); ++it, ++r) {
    std::size_t d = tree.depth(it);
    cell.at(r).at(d + 1) = kCorner;
    cell.at(r).at(d + 2) = it->isInternal ? kOpening : kTip;
  }
  r = 1;
  for (auto it = tree.begin(); it != tree.end(); ++it, ++r) {
    if (r == 1) {
      continue;
    }
    std::size_t c = tree.depth(it) + 1;
    std::size_t k = r - 1;
    while (cell.at(k).at(c) != kOpening && cell.at(k).at(c) != kCorner) {
      cell.at(k).at(c) = kVertical;
      --k;
    }
    if (cell.at(k).at(c) == kCorner) {
      cell.at(k).at(c) = kTee;
    }
  }
  std::string out;
  std::size_t tip = 0;
  for (r = 1; r <= rows; ++r) {
    for (std::size_t c = 1; c <= cols; ++c) {
      switch (cell[r][c]) {
        case kEmpty:
          out += " ";
          break;
        case kVertical:
          out += g.vertical;
          break;
        case kTee:
          out += g.tee;
          break;
        case kCorner:
          out += g.corner;
          break;
        case kOpening:
          out += g.opening;
          break;
        case kTip:
          out += g.horizontal + names.at(tip++);
          break;
      }
    }
    out += "\n";
  }
  return out;
}

TEST(TreeDrawing, DrawsTheSmallTreeInBothCharacterSets) {
  const std::string text = "((a:1,b:1):1,c:2);";
  EXPECT_EQ(drawText(text, cp437Glyphs()),
            "\xC0\xBF  \n"
            " \xC3\xBF \n"
            " \xB3\xC3\xC4"
            "a\n"
            " \xB3\xC0\xC4"
            "b\n"
            " \xC0\xC4"
            "c \n");
  EXPECT_EQ(drawText(text, utf8Glyphs()),
            "└┐  \n"
            " ├┐ \n"
            " │├─a\n"
            " │└─b\n"
            " └─c \n");
}

TEST(TreeDrawing, DrawsPolytomiesSingleRootsAndIgnoresLengths) {
  EXPECT_EQ(drawText("(a:1,b:2,c:3);", utf8Glyphs()), "└┐ \n ├─a\n ├─b\n └─c\n");
  EXPECT_EQ(drawText("(a:1,b:2,c:3);", utf8Glyphs()), drawText("(a:9,b:0,c:1e-7);", utf8Glyphs()));

  PhyloTree root;
  TreeNode node;
  node.isInternal = true;
  root.insert_before(root.begin(), node);
  EXPECT_EQ(draw(root, utf8Glyphs()), "└┐\n");
  EXPECT_EQ(draw(PhyloTree(), utf8Glyphs()), "");
}

TEST(TreeDrawing, StaysWithinItsWidthForAChildlessInnerNode) {
  // Only a tree built by hand has one; its cells past maxDepth + 2 are left out.
  PhyloTree tree = parseNewickText("(a:1);", "t");
  TreeNode inner;
  inner.isInternal = true;
  auto chain = tree.add_child(tree.add_child(tree.begin(), inner), inner);
  EXPECT_EQ(draw(tree, utf8Glyphs()), "└┐ \n ├─a\n └┐\n  └\n");
  // Deeper still, a row is its first three cells, blank.
  tree.add_child(tree.add_child(chain, inner), inner);
  EXPECT_EQ(draw(tree, utf8Glyphs()), "└┐ \n ├─a\n └┐\n  └\n   \n   \n");
  EXPECT_EQ(drawingSize(tree, utf8Glyphs()), draw(tree, utf8Glyphs()).size());
}

TEST(TreeDrawing, StreamedRowsEqualTheGridOnRandomTrees) {
  const DrawingGlyphs ascii{"L", "T", "|", "7", "-"};
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    RandomNewick make;
    make.tips = std::uniform_int_distribution<int>(1, 40)(rng);
    make.polytomyChance = 0.3;
    PhyloTree tree = parseNewickText(make(rng), "t");
    ASSERT_EQ(draw(tree, ascii), gridDrawing(tree, ascii)) << "round " << round;
  }
  // Single-child chains, which random splits do not make.
  for (const char* text : {"(((a:1):1):1,b:1);", "((a:1,(b:1):1):1);", "((((a:1):1):1):1);"}) {
    PhyloTree tree = parseNewickText(text, "t");
    EXPECT_EQ(draw(tree, ascii), gridDrawing(tree, ascii)) << text;
  }
}

TEST(TreeDrawing, WritesControlBytesInTipNamesAsEscapes) {
  // ESC # 8 fills a terminal's screen with "E"; a carriage return would overwrite the row.
  PhyloTree tree = parseNewickText("(a:1,b:1);", "t");
  tipPositions(tree)[0]->name = "a\x1b#8";
  tipPositions(tree)[1]->name = std::string("b\r\0c", 4);
  EXPECT_EQ(draw(tree, utf8Glyphs()), "└┐ \n ├─a\\x1b#8\n └─b\\x0d\\x00c\n");
}

TEST(TreeDrawing, SizeIsKnownWithoutDrawing) {
  std::mt19937 rng(9);
  for (int round = 0; round < 200; ++round) {
    RandomNewick make;
    make.tips = std::uniform_int_distribution<int>(1, 40)(rng);
    make.polytomyChance = 0.3;
    PhyloTree tree = parseNewickText(make(rng), "t");
    if (round % 3 == 0) {
      tipPositions(tree)[0]->name += "\x1b[2J";
    }
    if (round % 5 == 0) {
      // Childless internal nodes below the deepest tip, whose cells are cut at the width.
      TreeNode inner;
      inner.isInternal = true;
      auto at = std::next(tree.begin(), static_cast<std::ptrdiff_t>(round % tree.size()));
      if (at->isInternal) {
        tree.add_child(tree.add_child(tree.add_child(at, inner), inner), inner);
      }
    }
    for (const DrawingGlyphs& glyphs : {cp437Glyphs(), utf8Glyphs()}) {
      ASSERT_EQ(drawingSize(tree, glyphs), draw(tree, glyphs).size()) << "round " << round;
    }
  }
  EXPECT_EQ(drawingSize(PhyloTree(), utf8Glyphs()), 0u);
  // A caterpillar's drawing grows with the square of its size: 2 · 5 000 rows of 5 001 cells.
  const PhyloTree caterpillar = parseNewickText(caterpillarNewick(5000), "t");
  EXPECT_GT(drawingSize(caterpillar, cp437Glyphs()), std::uintmax_t{50} * 1000 * 1000);
  EXPECT_LT(drawingSize(caterpillar, cp437Glyphs()), kLargestUsefulDrawing);
}

}  // namespace
}  // namespace sylvara
