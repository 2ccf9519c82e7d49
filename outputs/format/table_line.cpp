#include "outputs/format/table_line.h"

#include <algorithm>

#include "base/quoted_text.h"
#include "outputs/format/number_text.h"
#include "outputs/format/utf8_text.h"

namespace sylvara {

int textColumns(std::string_view text) {
  int n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    char32_t cp = 0;
    i += std::max<std::size_t>(1, utf8SequenceLength(text, i, cp));
  }
  return n;
}

int TableLine::widthOf(std::string_view piece) const {
  return measure_ == Measure::kBytes ? static_cast<int>(piece.size()) : textColumns(piece);
}

TableLine& TableLine::text(std::string_view piece) {
  text_ += piece;
  return *this;
}

TableLine& TableLine::cell(std::string_view text, int width, Align align, Overflow overflow) {
  // A cell holds names from the input (moderators, studies, levels): a control byte among them
  // would move the cursor or clear the screen, so it is written as \xNN, as in every message.
  const std::string piece = escapedText(std::string(text));
  const int size = widthOf(piece);
  const int blanks = size < width ? width - size : overflow == Overflow::kBlank ? 1 : 0;
  const std::string padding(static_cast<std::size_t>(blanks), ' ');
  if (align == Align::kRight) {
    text_ += padding;
    text_ += piece;
  } else {
    text_ += piece;
    text_ += padding;
  }
  return *this;
}

TableLine& TableLine::figure(double x, int width, int decimals) {
  return cell(columnText(x, width, decimals), width, Align::kRight);
}

}  // namespace sylvara
