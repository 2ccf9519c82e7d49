#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace sylvara {

/// Where a cell's text sits in its width.
enum class Align { kLeft, kRight };

/// What a cell whose text fills its width or more does.
enum class Overflow {
  kBlank,  // keeps one blank on its open side, so it never touches its neighbour
  kTouch,  // is written whole, against its neighbour
};

/// How a width is counted.
enum class Measure {
  kCharacters,  // UTF-8 characters: a report glyph (σ, ², δ) is one in every charset
  kBytes,       // bytes, the width a name takes when written as it was read
};

/// The columns `text` takes on the console: one a well-formed UTF-8 sequence, one every other
/// byte (as decodeText reads it), so the report's σ, ² and δ take one column in every charset.
int textColumns(std::string_view text);

/// One line of a report table built left to right from verbatim text and cells padded with
/// blanks to their widths. `TableLine("  ").text("Q").cell("3.25", 7, Align::kRight)` is
/// "  Q   3.25"; the same cell with "12345.67" is "  Q 12345.67".
class TableLine {
 public:
  /// A line that starts with `start`, its widths counted by `measure`.
  explicit TableLine(std::string start = "", Measure measure = Measure::kCharacters)
      : text_(std::move(start)), measure_(measure) {}

  /// `piece` as it stands.
  TableLine& text(std::string_view piece);
  /// `piece` aligned in `width` blanks, its control bytes written as \xNN (escapedText); see
  /// Overflow for a piece as wide as that or wider.
  TableLine& cell(std::string_view piece, int width, Align align,
                  Overflow overflow = Overflow::kBlank);
  /// `x` right-aligned in a column of `width` with `decimals` decimals, as columnText writes it:
  /// never wider than its column, whatever its size.
  TableLine& figure(double x, int width, int decimals);

  /// The line so far, without a line end.
  const std::string& str() const { return text_; }
  /// The line and a line end.
  void printTo(std::ostream& out) const { out << text_ << '\n'; }

 private:
  int widthOf(std::string_view piece) const;

  std::string text_;
  Measure measure_;
};

}  // namespace sylvara
