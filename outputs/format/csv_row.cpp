/*
 * Builds one CSV line from cells set by column index. The setters end in text, which stores raw
 * values; quoting waits until line passes each cell through csvField.
 */
#include "outputs/format/csv_row.h"

#include <cmath>
#include <utility>

#include "outputs/format/number_text.h"

namespace sylvara {

std::string csvField(std::string_view field) {
  // The empty check comes first because front and back need at least one character.
  const bool needsQuotes = field.find_first_of(",\"\r\n") != std::string_view::npos ||
                           (!field.empty() && (field.front() == ' ' || field.back() == ' ' ||
                                               field.front() == '\t' || field.back() == '\t'));
  if (!needsQuotes) {
    return std::string(field);
  }
  // For example, the five characters a,"b" become "a,""b""" with the outer quotes added.
  std::string quoted = "\"";
  for (char c : field) {
    if (c == '"') {
      quoted.push_back('"');
    }
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

CsvRow& CsvRow::text(std::size_t column, std::string value) {
  if (column < cells_.size()) {
    cells_[column] = std::move(value);
  }
  return *this;
}

CsvRow& CsvRow::integer(std::size_t column, long long value) {
  return text(column, std::to_string(value));
}

// A value that is not finite leaves the cell untouched, so an earlier value would remain.
CsvRow& CsvRow::number(std::size_t column, double value) {
  // An empty cell, not "nan" or "inf": the readers of a tidy table take empty as missing.
  if (std::isfinite(value)) {
    text(column, shortestText(value));
  }
  return *this;
}

CsvRow& CsvRow::optionalNumber(std::size_t column, const std::optional<double>& value) {
  if (value) {
    number(column, *value);
  }
  return *this;
}

std::string CsvRow::line() const {
  std::string line;
  for (std::size_t c = 0; c < cells_.size(); ++c) {
    if (c > 0) {
      line.push_back(',');
    }
    line += csvField(cells_[c]);
  }
  line.push_back('\n');
  return line;
}

void CsvRow::write(std::ostream& out) const {
  // The line is built whole and written unformatted, so the stream's width and fill settings do
  // not affect it.
  const std::string text = line();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace sylvara
