#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace sylvara {

/// `field` as one RFC 4180 field: quoted, with its quotes doubled, when it holds a comma, a
/// quote, a line break or leading or trailing blanks; as it stands otherwise.
std::string csvField(std::string_view field);

/// One line of a CSV table of a fixed number of columns, its cells empty until set.
class CsvRow {
 public:
  /// A row of `columns` empty cells.
  explicit CsvRow(std::size_t columns) : cells_(columns) {}

  /// Sets cell `column` to `value`; a column past the row's end is dropped, so a table
  /// narrower than the full set leaves its later columns out.
  CsvRow& text(std::size_t column, std::string value);
  /// `value` in decimal digits.
  CsvRow& integer(std::size_t column, long long value);
  /// The shortest text that reads back as exactly `value` (shortestText); the cell stays
  /// empty when `value` is not finite.
  CsvRow& number(std::size_t column, double value);
  /// As number; the cell stays empty without a value.
  CsvRow& optionalNumber(std::size_t column, const std::optional<double>& value);

  /// The cells as csvField writes them, joined by commas, and a line end.
  std::string line() const;
  /// line() written to `out`; a failure is left in the stream's state.
  void write(std::ostream& out) const;

 private:
  std::vector<std::string> cells_;
};

}  // namespace sylvara
