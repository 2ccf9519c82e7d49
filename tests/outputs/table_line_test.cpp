#include "outputs/format/table_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

namespace sylvara {
namespace {

TEST(TableLine, PadsCellsToTheirWidthsOnEitherSide) {
  struct Case {
    const char* piece;
    int width;
    Align align;
    Overflow overflow;
    const char* written;
  };
  const Case kCases[] = {
      {"ab", 5, Align::kRight, Overflow::kBlank, "|   ab|"},
      {"ab", 5, Align::kLeft, Overflow::kBlank, "|ab   |"},
      // A piece that fills or exceeds its width keeps one blank, or touches its neighbour.
      {"abcde", 5, Align::kRight, Overflow::kBlank, "| abcde|"},
      {"abcdef", 5, Align::kLeft, Overflow::kBlank, "|abcdef |"},
      {"abcde", 5, Align::kRight, Overflow::kTouch, "|abcde|"},
      {"abcdef", 5, Align::kLeft, Overflow::kTouch, "|abcdef|"},
      {"", 3, Align::kLeft, Overflow::kTouch, "|   |"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(TableLine("|").cell(c.piece, c.width, c.align, c.overflow).text("|").str(),
              c.written);
  }
}

TEST(TableLine, CountsAGlyphAsOneCharacterOrByItsBytes) {
  // "σ²" is four bytes of UTF-8 and two characters.
  EXPECT_EQ(TableLine().cell("\u03c3\u00b2", 4, Align::kRight).str(), "  \u03c3\u00b2");
  EXPECT_EQ(TableLine("", Measure::kBytes).cell("\u03c3\u00b2", 6, Align::kLeft).str(),
            "\u03c3\u00b2  ");
  // A code page 437 glyph is one byte.
  EXPECT_EQ(TableLine().cell("\xe5\xfd", 4, Align::kLeft).str(), "\xe5\xfd  ");
}

// Pins figures of six digits and more that pushed the next column right.
TEST(TableLine, FiguresHoldTheirColumnsAtEverySize) {
  std::ostringstream out;
  TableLine("  ").figure(3.14159, 8, 2).figure(NAN, 4, 2).figure(123456.0, 6, 1).printTo(out);
  EXPECT_EQ(out.str(), "      3.14   - 1e+05\n");
}

TEST(TableLine, CountsAStrayByteAsOneCharacter) {
  // 0xB3 alone is code page 437's vertical line, or a Latin-1 name's byte: one character each.
  EXPECT_EQ(textColumns("\xb3x\xb3"), 3);
  EXPECT_EQ(textColumns("\xe5\xfd"), 2);
  EXPECT_EQ(textColumns("\u03c3\u00b2"), 2);
}

// A name read from the input with an escape sequence in it (a moderator's header) would clear
// the screen: the cell writes its control bytes as \xNN and pads what it writes.
TEST(TableLine, WritesAControlByteOfACellAsItsCode) {
  EXPECT_EQ(TableLine().cell("ha\x1b[2Jbit", 14, Align::kLeft).text("|").str(), "ha\\x1b[2Jbit  |");
  EXPECT_EQ(TableLine().cell("ha\\x1b", 8, Align::kRight).str(), "  ha\\x1b");  // written once
}

}  // namespace
}  // namespace sylvara
