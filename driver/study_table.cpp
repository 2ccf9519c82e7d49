#include "driver/study_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/quoted_text.h"

namespace sylvara {

namespace {

struct Field {
  std::string text;
  long line = 0;
};

// Splits the text into whitespace-separated fields, remembering each field's line.
std::vector<Field> splitFields(const std::string& text) {
  std::vector<Field> fields;
  long line = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
      ++i;
    } else {
      const std::size_t start = i;
      while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r' &&
             text[i] != '\n' && text[i] != '\v' && text[i] != '\f') {
        ++i;
      }
      fields.push_back({text.substr(start, i - start), line});
    }
  }
  return fields;
}

class RecordReader {
 public:
  RecordReader(const std::string& fileName, long record, std::string column = std::string())
      : fileName_(fileName), record_(record), column_(std::move(column)) {}

  [[noreturn]] void fail(const Field& field, const std::string& what) const {
    std::ostringstream message;
    message << fileName_ << " line " << field.line << " (record " << record_ << ")";
    if (!column_.empty()) {
      message << ", column " << quotedText(column_);
    }
    message << ": " << what;
    throw InputError(message.str());
  }

  double real(const Field& field, const char* name) const {
    const char* begin = field.text.c_str();
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    // The end must be the field's own end: a NUL byte inside it would also stop strtod.
    if (end == begin || end != begin + field.text.size() || isHexOrSpecial(field.text)) {
      fail(field, std::string(name) + " " + quotedText(field.text) + " is not a number");
    }
    if (!std::isfinite(value)) {
      fail(field, std::string(name) + " " + quotedText(field.text) + " is not finite");
    }
    return value;
  }

  std::int32_t groupCode(const Field& field) const {
    const std::string& text = field.text;
    std::size_t i = 0;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') {
      negative = text[i] == '-';
      ++i;
    }
    int base = 10;
    if (text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0) {
      base = 16;
      i += 2;
    } else if (text[i] == '0' && i + 1 < text.size()) {
      base = 8;
      i += 1;
    }
    if (i >= text.size()) {
      fail(field, "group code " + quotedText(text) + " is not an integer");
    }
    long long magnitude = 0;
    for (; i < text.size(); ++i) {
      const int digit = digitValue(text[i]);
      if (digit < 0 || digit >= base) {
        const bool octalSlip = base == 8 && digit >= 8 && digit <= 9;
        fail(field, "group code " + quotedText(text) + " is not an integer" +
                        (octalSlip ? " (a leading 0 makes it octal)" : ""));
      }
      // Saturate: every value past 2^31 is out of range, whatever digits follow.
      magnitude = std::min(magnitude * base + digit, 4294967296LL);
    }
    const long long value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<std::int32_t>::max() ||
        value < std::numeric_limits<std::int32_t>::min()) {
      fail(field, "group code " + quotedText(text) + " lies outside the 32-bit integer range");
    }
    return static_cast<std::int32_t>(value);
  }

 private:
  // strtod also takes hexadecimal floats, which no effect-size file means.
  static bool isHexOrSpecial(const std::string& text) {
    return text.find_first_of("xXpP") != std::string::npos;
  }

  static int digitValue(char c) {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return -1;
  }

  const std::string& fileName_;
  long record_;
  std::string column_;
};

// ---------------------------------------------------------------------------------------------
// Files with a header line.

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The text of the line that starts at `begin`, without its line end.
std::string lineText(const std::string& text, std::size_t begin) {
  std::size_t end = text.find('\n', begin);
  if (end == std::string::npos) {
    end = text.size();
  }
  return text.substr(begin, end - begin);
}

// The whole line that holds position i.
std::string lineAround(const std::string& text, std::size_t i) {
  const std::size_t start = i == 0 ? std::string::npos : text.rfind('\n', i - 1);
  return lineText(text, start == std::string::npos ? 0 : start + 1);
}

bool isNumber(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  std::strtod(begin, &end);
  return end != begin && end == begin + text.size();
}

// A file's records as lists of fields, each with the line it starts on.
struct Record {
  std::vector<Field> fields;
  long line = 0;
};

class HeaderError {
 public:
  HeaderError(const std::string& fileName, long line) : fileName_(fileName), line_(line) {}
  [[noreturn]] void fail(const std::string& what) const {
    throw InputError(fileName_ + " line " + std::to_string(line_) + " (header): " + what);
  }

 private:
  const std::string& fileName_;
  long line_;
};

// How the fields of a file with a header are separated.
enum class Separator { kBlanks, kTabs, kCommas };

// The fields of a file with a header, one record a line (blank lines skipped), separated by
// commas, by tabs, or by runs of blanks and tabs. A field that begins with a double quote ends
// at the closing one and may hold separators, line breaks and doubled quotes (""), and beside
// commas (RFC 4180) also quotes written \" (R's write.table). Blanks around a field are
// dropped. A line with nothing but separators and blanks on it is skipped. The first record is
// the header.
class FieldSplitter {
 public:
  FieldSplitter(const std::string& text, std::size_t begin, long line, const std::string& fileName,
                Separator separator)
      : text_(text), i_(begin), line_(line), fileName_(fileName), separator_(separator) {}

  std::vector<Record> split() {
    while (i_ < text_.size()) {
      Record record;
      record.line = line_;
      bool empty = true;
      for (;;) {
        skipBlanks();
        if (separator_ == Separator::kBlanks && atLineEnd()) {
          break;
        }
        Field field;
        field.line = line_;
        if (i_ < text_.size() && text_[i_] == '"') {
          quotedField(field);
          empty = false;
        } else {
          plainField(field);
          empty = empty && field.text.empty();
        }
        record.fields.push_back(std::move(field));
        if (separator_ != Separator::kBlanks) {
          if (atLineEnd()) {
            break;
          }
          ++i_;  // the separator
        }
      }
      if (i_ < text_.size()) {
        ++i_;
        ++line_;
      }
      // A line of empty fields, as a spreadsheet saves the rows below its table, is blank.
      if (!empty) {
        records_.push_back(std::move(record));
      }
    }
    return std::move(records_);
  }

 private:
  [[noreturn]] void fail(long where, const std::string& what) const {
    const std::string record =
        records_.empty() ? "header" : "record " + std::to_string(records_.size());
    throw InputError(fileName_ + " line " + std::to_string(where) + " (" + record + "): " + what);
  }

  bool atLineEnd() const { return i_ >= text_.size() || text_[i_] == '\n'; }

  bool isSeparator(char c) const {
    switch (separator_) {
      case Separator::kCommas:
        return c == ',';
      case Separator::kTabs:
        return c == '\t';
      case Separator::kBlanks:
        return isBlank(c);
    }
    return false;
  }

  // Blanks that are not the separator; beside blanks, every blank.
  void skipBlanks() {
    while (i_ < text_.size() && isBlank(text_[i_]) &&
           (separator_ == Separator::kBlanks || !isSeparator(text_[i_]))) {
      ++i_;
    }
  }

  // From the opening quote to the separator after the closing one.
  void quotedField(Field& field) {
    const std::size_t n = text_.size();
    const long opened = line_;
    const bool backslash = separator_ != Separator::kCommas;
    ++i_;
    for (;;) {
      if (i_ >= n) {
        fail(opened, "a field in double quotes is never closed");
      }
      const bool escaped = (text_[i_] == '"' || (backslash && text_[i_] == '\\')) && i_ + 1 < n &&
                           text_[i_ + 1] == '"';
      if (escaped) {
        field.text.push_back('"');
        i_ += 2;
        continue;
      }
      if (text_[i_] == '"') {
        ++i_;
        break;
      }
      if (text_[i_] == '\n') {
        ++line_;
      }
      field.text.push_back(text_[i_++]);
    }
    const std::size_t closed = i_;
    if (separator_ != Separator::kBlanks) {
      skipBlanks();
    }
    const bool separated = i_ < n && (isSeparator(text_[i_]) || text_[i_] == '\n');
    if (!atLineEnd() && !separated) {
      fail(line_,
           "text after the closing quote of a field: " + quotedText(lineAround(text_, closed)));
    }
  }

  // Up to the next separator or line end, without the blanks before it. Beside commas a double
  // quote may only begin a field; elsewhere it is a character of the field, as in 5".
  void plainField(Field& field) {
    const std::size_t start = i_;
    while (i_ < text_.size() && !isSeparator(text_[i_]) && text_[i_] != '\n') {
      if (text_[i_] == '"' && separator_ == Separator::kCommas) {
        fail(line_, "a double quote inside a field that does not begin with one: " +
                        quotedText(lineAround(text_, i_)));
      }
      ++i_;
    }
    std::size_t stop = i_;
    while (stop > start && isBlank(text_[stop - 1])) {
      --stop;
    }
    field.text = text_.substr(start, stop - start);
  }

  const std::string& text_;
  std::size_t i_;
  long line_;
  const std::string& fileName_;
  const Separator separator_;
  std::vector<Record> records_;
};

std::vector<Record> splitRecords(const std::string& text, std::size_t begin, long line,
                                 const std::string& fileName, Separator separator) {
  return FieldSplitter(text, begin, line, fileName, separator).split();
}

// True when the line holds `separator` outside double quotes.
bool holdsOutsideQuotes(const std::string& line, char separator) {
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == separator && !quoted) {
      return true;
    }
  }
  return false;
}

// True when the header holds a comma outside double quotes.
bool separatedByCommas(const std::string& header) { return holdsOutsideQuotes(header, ','); }

// The line without the blanks at its ends.
std::string trimmed(const std::string& line) {
  std::size_t first = 0;
  std::size_t last = line.size();
  while (first < last && isBlank(line[first])) {
    ++first;
  }
  while (last > first && isBlank(line[last - 1])) {
    --last;
  }
  return line.substr(first, last - first);
}

// How the header that starts at `begin` and the records after it separate their fields:
// commas when the header holds one; tabs when the header and the first record both hold one
// between their fields (R's write.table with sep = "\t", where a field may hold blanks);
// otherwise blanks and tabs alike.
Separator separatorOf(const std::string& text, std::size_t begin) {
  const std::string header = lineText(text, begin);
  if (separatedByCommas(header)) {
    return Separator::kCommas;
  }
  if (!holdsOutsideQuotes(trimmed(header), '\t')) {
    return Separator::kBlanks;
  }
  for (std::size_t at = begin + header.size() + 1; at < text.size();) {
    const std::string record = trimmed(lineText(text, at));
    if (!record.empty()) {
      return holdsOutsideQuotes(record, '\t') ? Separator::kTabs : Separator::kBlanks;
    }
    at = text.find('\n', at);
    at = at == std::string::npos ? text.size() : at + 1;
  }
  return Separator::kTabs;
}

std::string lowerCase(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

// The columns a header names, by what they hold.
enum HeaderColumn { kSpeciesColumn, kEffectColumn, kVarianceColumn, kGroupColumn, kStudyColumn };
constexpr std::size_t kHeaderColumns = 5;
constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

struct ColumnNames {
  const char* names[2];
  const char* what;
};
constexpr ColumnNames kColumnNames[kHeaderColumns] = {
    {{"species", nullptr}, "the species"},
    {{"effect", "yi"}, "the effect size"},
    {{"variance", "vi"}, "the sampling variance"},
    {{"group", nullptr}, "the group code"},
    {{"study", nullptr}, "the study"},
};

std::string columnList(const std::vector<Field>& header) {
  std::string list;
  for (std::size_t c = 0; c < header.size(); ++c) {
    list += (c == 0 ? "" : ", ") + quotedText(header[c].text);
  }
  return list;
}

using KnownColumns = std::array<std::size_t, kHeaderColumns>;

// Where the header names each known column; an error for a column named twice or a required
// one missing.
KnownColumns knownColumns(const Record& header, const std::string& fileName) {
  const HeaderError headerError(fileName, header.line);
  KnownColumns column;
  column.fill(kAbsent);
  for (std::size_t c = 0; c < header.fields.size(); ++c) {
    const std::string name = lowerCase(header.fields[c].text);
    for (std::size_t h = 0; h < kHeaderColumns; ++h) {
      for (const char* known : kColumnNames[h].names) {
        if (known == nullptr || name != known) {
          continue;
        }
        if (column[h] != kAbsent) {
          headerError.fail("columns " + std::to_string(column[h] + 1) + " and " +
                           std::to_string(c + 1) + " both name " + kColumnNames[h].what + " (" +
                           quotedText(header.fields[column[h]].text) + " and " +
                           quotedText(header.fields[c].text) + ")");
        }
        column[h] = c;
      }
    }
  }
  for (std::size_t h = kSpeciesColumn; h <= kVarianceColumn; ++h) {
    if (column[h] == kAbsent) {
      const ColumnNames& names = kColumnNames[h];
      std::string wanted = quotedText(names.names[0]);
      if (names.names[1] != nullptr) {
        wanted += " (or " + quotedText(names.names[1]) + ")";
      }
      headerError.fail(
          "the first line reads as a header, its fields after the first not being "
          "numbers, but it names no " +
          wanted + " column; it names " + columnList(header.fields));
    }
  }
  return column;
}

// Every name of another column that the header gives twice or more, with the columns' places:
// --mods would read the first of them, and the others never.
void checkDistinctOthers(const Record& header, const std::vector<std::size_t>& others,
                         const std::string& fileName) {
  std::map<std::string, std::vector<std::size_t>> places;
  std::vector<std::string> order;  // the names in order of first appearance
  for (std::size_t o : others) {
    const std::string& name = header.fields[o].text;
    std::vector<std::size_t>& columns = places[name];
    if (columns.empty()) {
      order.push_back(name);
    }
    columns.push_back(o);
  }
  std::string repeated;
  for (const std::string& name : order) {
    const std::vector<std::size_t>& columns = places[name];
    if (name.empty() || columns.size() < 2) {
      continue;
    }
    std::string list;
    for (std::size_t p = 0; p < columns.size(); ++p) {
      list += (p == 0                    ? ""
               : p + 1 == columns.size() ? " and "
                                         : ", ") +
              std::to_string(columns[p] + 1);
    }
    repeated += (repeated.empty() ? "" : ", ") + quotedText(name) + " (columns " + list + ")";
  }
  if (!repeated.empty()) {
    HeaderError(fileName, header.line).fail("the header names a column twice: " + repeated);
  }
}

// The records after a header, read into a table by the columns the header names.
class HeaderedRecords {
 public:
  HeaderedRecords(const Record& header, const std::string& fileName)
      : header_(header), fileName_(fileName), column_(knownColumns(header, fileName)) {
    table_.header = true;
    table_.studies = column_[kStudyColumn] != kAbsent;
    for (std::size_t c = 0; c < header_.fields.size(); ++c) {
      if (std::find(column_.begin(), column_.end(), c) == column_.end()) {
        others_.push_back(c);
        table_.otherColumns.push_back(header_.fields[c].text);
      }
    }
    checkDistinctOthers(header_, others_, fileName_);
    table_.otherFields.resize(others_.size());
  }

  // Record `number` (1 for the first after the header) into the table.
  void add(const Record& record, long number) {
    const std::size_t width = header_.fields.size();
    if (record.fields.size() != width) {
      const std::size_t n = record.fields.size();
      const RecordReader reader(fileName_, number);
      // A first record one field wider looks like row names, which dropRowNames found missing
      // from a later record.
      reader.fail(record.fields.front(),
                  std::to_string(n) + (n == 1 ? " field" : " fields") + ", but the header names " +
                      std::to_string(width) + " columns" +
                      (n == width + 1 && number == 1
                           ? "; if the first field is a row name (R's write.table "
                             "writes them by default), every record needs one, or "
                             "write the file with row.names = FALSE"
                           : ""));
    }
    const auto reader = [&](std::size_t h) {
      return RecordReader(fileName_, number, header_.fields[column_[h]].text);
    };
    const auto field = [&](std::size_t h) -> const Field& { return record.fields[column_[h]]; };
    const Field& species = field(kSpeciesColumn);
    if (species.text.empty()) {
      reader(kSpeciesColumn).fail(species, "the species name is empty");
    }
    const double effect = reader(kEffectColumn).real(field(kEffectColumn), "effect size");
    const Field& varianceField = field(kVarianceColumn);
    const double variance = reader(kVarianceColumn).real(varianceField, "sampling variance");
    if (!(variance > 0.0)) {
      reader(kVarianceColumn)
          .fail(varianceField,
                "sampling variance " + quotedText(varianceField.text) + " is not positive");
    }
    std::int32_t code = 1;
    if (column_[kGroupColumn] != kAbsent) {
      const Field& group = field(kGroupColumn);
      if (group.text.empty()) {
        reader(kGroupColumn).fail(group, "the group code is empty");
      }
      code = reader(kGroupColumn).groupCode(group);
    }
    if (table_.studies) {
      const Field& study = field(kStudyColumn);
      if (study.text.empty()) {
        reader(kStudyColumn).fail(study, "the study is empty: every record needs one");
      }
      table_.studyCodes.push_back(study.text);
    }
    table_.speciesNames.push_back(species.text);
    table_.effectSizes.push_back(effect);
    table_.variances.push_back(variance);
    table_.groupCodes.push_back(code);
    table_.lines.push_back(record.line);
    for (std::size_t o = 0; o < others_.size(); ++o) {
      table_.otherFields[o].push_back(record.fields[others_[o]].text);
    }
  }

  StudyTable take() { return std::move(table_); }

 private:
  const Record& header_;
  const std::string& fileName_;
  const KnownColumns column_;
  std::vector<std::size_t> others_;  // the columns that are none of the known ones
  StudyTable table_;
};

// R writes a table with row names (write.table's default) under a header that names one
// column fewer: the first field of every record is then the row name, which no column claims.
// An empty last field in every record is a separator at each line's end instead, unless the
// first fields count the records as R's own row names do.
void dropRowNames(std::vector<Record>& records) {
  const std::size_t width = records.front().fields.size();
  const auto begin = records.begin() + 1;
  if (begin == records.end() || !std::all_of(begin, records.end(), [&](const Record& r) {
        return r.fields.size() == width + 1;
      })) {
    return;
  }
  bool counted = true;
  for (auto r = begin; r != records.end() && counted; ++r) {
    counted = r->fields.front().text == std::to_string(r - records.begin());
  }
  const bool trailing = std::all_of(begin, records.end(),
                                    [](const Record& r) { return r.fields.back().text.empty(); });
  if (counted || !trailing) {
    for (auto r = begin; r != records.end(); ++r) {
      r->fields.erase(r->fields.begin());
    }
  }
}

std::vector<Record> headerAndRecords(const std::string& text, std::size_t begin, long line,
                                     const std::string& fileName) {
  std::vector<Record> records = splitRecords(text, begin, line, fileName, separatorOf(text, begin));
  dropRowNames(records);
  return records;
}

// The fields' texts move into the table (a table of a million records is held once); their
// lines stay in `records`.
RawTable rawTableOf(std::vector<Record>& records, const std::string& fileName) {
  RawTable raw;
  raw.headerLine = records.front().line;
  for (Field& f : records.front().fields) {
    raw.columns.push_back(std::move(f.text));
  }
  for (std::size_t r = 1; r < records.size(); ++r) {
    const std::size_t n = records[r].fields.size();
    if (n != raw.columns.size()) {
      RecordReader(fileName, static_cast<long>(r))
          .fail(records[r].fields.front(), std::to_string(n) + (n == 1 ? " field" : " fields") +
                                               ", but the header names " +
                                               std::to_string(raw.columns.size()) + " columns");
    }
    std::vector<std::string> fields;
    fields.reserve(n);
    for (Field& f : records[r].fields) {
      fields.push_back(std::move(f.text));
    }
    raw.records.push_back(std::move(fields));
    raw.lines.push_back(records[r].line);
  }
  return raw;
}

// The fields back from the table with the computed effects after them, each new field on its
// record's first line.
std::string addEffectFields(std::vector<Record>& records, const RawTableTransform& computed,
                            const std::string& fileName) {
  RawTable raw = rawTableOf(records, fileName);
  const std::string notice = computed(raw);
  const auto restore = [](Record& record, std::vector<std::string>& texts) {
    for (std::size_t c = 0; c < texts.size(); ++c) {
      if (c < record.fields.size()) {
        record.fields[c].text = std::move(texts[c]);
      } else {
        record.fields.push_back({std::move(texts[c]), record.line});
      }
    }
  };
  restore(records.front(), raw.columns);
  for (std::size_t r = 1; r < records.size(); ++r) {
    restore(records[r], raw.records[r - 1]);
  }
  return notice;
}

StudyTable parseWithHeader(const std::string& text, std::size_t begin, long line,
                           const std::string& fileName, const RawTableTransform& computed) {
  std::vector<Record> records = headerAndRecords(text, begin, line, fileName);
  const std::string notice =
      computed ? addEffectFields(records, computed, fileName) : std::string();
  HeaderedRecords table(records.front(), fileName);
  for (std::size_t r = 1; r < records.size(); ++r) {
    table.add(records[r], static_cast<long>(r));
  }
  StudyTable read = table.take();
  read.effectsNotice = notice;
  return read;
}

// UTF-16 text: a byte-order mark of either order, or NUL bytes in every other place of its
// first characters.
bool isUtf16(const std::string& text) {
  if (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0) {
    return true;
  }
  const std::size_t n = std::min<std::size_t>(text.size(), 64) & ~std::size_t{1};
  if (n < 4) {
    return false;
  }
  bool evenNul = true;
  bool oddNul = true;
  for (std::size_t i = 0; i < n; i += 2) {
    evenNul = evenNul && text[i] == '\0';
    oddNul = oddNul && text[i + 1] == '\0';
  }
  return evenNul != oddNul;
}

// The pieces of a line between `separator`s, without the blanks around them.
std::vector<std::string> piecesOf(const std::string& line, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(line.find(separator, start), line.size());
    std::size_t first = start;
    std::size_t last = end;
    while (first < last && isBlank(line[first])) {
      ++first;
    }
    while (last > first && isBlank(line[last - 1])) {
      --last;
    }
    pieces.push_back(line.substr(first, last - first));
    if (end == line.size()) {
      return pieces;
    }
    start = end + 1;
  }
}

bool namesAKnownColumn(const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    const std::string name = lowerCase(piece);
    for (const ColumnNames& known : kColumnNames) {
      for (const char* n : known.names) {
        if (n != nullptr && name == n) {
          return true;
        }
      }
    }
  }
  return false;
}

// The first decimal comma between digits in the text ("0,5"), or empty.
std::string decimalComma(const std::string& text) {
  const auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == ',' && digit(i - 1) && digit(i + 1)) {
      std::size_t begin = i - 1;
      std::size_t end = i + 2;
      while (begin > 0 && digit(begin - 1)) {
        --begin;
      }
      while (end < text.size() && digit(end)) {
        ++end;
      }
      return text.substr(begin, end - begin);
    }
  }
  return std::string();
}

// A first line laid out as a spreadsheet saves it in a way this file cannot be read: columns
// named between semicolons (where the comma is the decimal mark), or records between commas
// with no header to say which column is which.
void checkLayout(const std::string& body, const std::string& first, const Record& words, long line,
                 const std::string& fileName) {
  const std::string where = fileName + " line " + std::to_string(line);
  if (!separatedByCommas(first)) {
    const std::vector<std::string> pieces = piecesOf(first, ';');
    if (pieces.size() >= 2 && namesAKnownColumn(pieces)) {
      const std::string comma = decimalComma(body);
      throw InputError(where + " (header): the fields are separated by semicolons" +
                       (comma.empty()
                            ? std::string()
                            : ", and numbers have decimal commas (" + quotedText(comma) + ")") +
                       "; save the file with commas between the fields and decimal points");
    }
    return;
  }
  const std::vector<Field>& f = words.fields;
  const bool numbers = f.size() >= 3 && std::any_of(f.begin() + 1, f.end(), [](const Field& x) {
                         return isNumber(x.text);
                       });
  if (numbers) {
    throw InputError(where +
                     " (record 1): the fields are separated by commas, which needs a header "
                     "line naming the columns (for example species,effect,variance,group); "
                     "add one, or separate the fields by blanks");
  }
}

// Whether the first line with a field is a header: at least two fields, none after the first a
// number. That line's start and number into `begin` and `line` when it is.
bool findHeader(const std::string& body, const std::string& fileName, std::size_t* begin,
                long* line) {
  while (*begin < body.size()) {
    const std::string first = lineText(body, *begin);
    std::vector<Record> words = splitRecords(first, 0, *line, fileName, separatorOf(body, *begin));
    if (!words.empty()) {
      const std::vector<Field>& f = words.front().fields;
      checkLayout(body, first, words.front(), *line, fileName);
      bool header = f.size() >= 2;
      for (std::size_t c = 1; c < f.size() && header; ++c) {
        header = !isNumber(f[c].text);
      }
      return header;
    }
    *begin += first.size() + 1;
    ++*line;
  }
  return false;
}

// Whitespace-separated records of four fields, line structure carrying no meaning.
StudyTable parseWithoutHeader(const std::string& body, const std::string& fileName) {
  const std::vector<Field> fields = splitFields(body);
  StudyTable table;
  const std::size_t complete = fields.size() / 4;
  for (std::size_t r = 0; r < complete; ++r) {
    const RecordReader reader(fileName, static_cast<long>(r + 1));
    const Field* f = &fields[4 * r];
    const double effect = reader.real(f[1], "effect size");
    const double variance = reader.real(f[2], "sampling variance");
    if (!(variance > 0.0)) {
      reader.fail(f[2], "sampling variance " + quotedText(f[2].text) + " is not positive");
    }
    const std::int32_t code = reader.groupCode(f[3]);
    table.speciesNames.push_back(f[0].text);
    table.effectSizes.push_back(effect);
    table.variances.push_back(variance);
    table.groupCodes.push_back(code);
    table.lines.push_back(f[0].line);
  }
  if (fields.size() % 4 != 0) {
    const Field& last = fields.back();
    const RecordReader reader(fileName, static_cast<long>(complete + 1));
    static const char* const kNames[] = {"species", "effect size", "sampling variance"};
    std::ostringstream what;
    what << "incomplete record: " << fields.size() % 4 << " of 4 fields, the "
         << kNames[fields.size() % 4 - 1] << " " << quotedText(last.text)
         << " is the last field of the file";
    reader.fail(last, what.str());
  }
  return table;
}

// The text without a byte-order mark, with where its header begins; throws for UTF-16.
struct Body {
  std::string text;
  std::size_t begin = 0;
  long line = 1;
  bool header = false;
};

Body bodyOf(const std::string& text, const std::string& fileName) {
  if (isUtf16(text)) {
    throw InputError(fileName + ": the file is UTF-16; save it as UTF-8");
  }
  // An editor's byte-order mark is no part of the first species name (the tree reader skips
  // it too).
  const bool bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  Body body;
  body.text = bom ? text.substr(3) : text;
  body.header = findHeader(body.text, fileName, &body.begin, &body.line);
  return body;
}

void requireHeader(const Body& body, const std::string& fileName, const char* why) {
  if (!body.header) {
    throw InputError(fileName + ": " + why +
                     " reads columns by their names, which needs a header line naming them");
  }
}

}  // namespace

bool fileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

StudyTable parseStudyTable(const std::string& text, const std::string& fileName,
                           const RawTableTransform& computed) {
  const Body body = bodyOf(text, fileName);
  if (computed) {
    requireHeader(body, fileName, "--measure");
  }
  if (body.header) {
    return parseWithHeader(body.text, body.begin, body.line, fileName, computed);
  }
  return parseWithoutHeader(body.text, fileName);
}

RawTable parseRawTable(const std::string& text, const std::string& fileName) {
  const Body body = bodyOf(text, fileName);
  requireHeader(body, fileName, "sylvara effects");
  std::vector<Record> records = headerAndRecords(body.text, body.begin, body.line, fileName);
  return rawTableOf(records, fileName);
}

std::string readTextFile(const std::string& path) {
  struct stat status {};
  std::ifstream file;
  if (::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
    file.open(path, std::ios::binary);
  }
  if (!file.is_open() || !file) {
    throw InputError("Could not open: " + path);
  }
  // In blocks: a standard library may copy a stream buffer into a string stream a character at
  // a time (the page's takes seconds over a table of 100 MB).
  std::string text;
  text.reserve(static_cast<std::size_t>(status.st_size));
  std::vector<char> block(1 << 16);
  while (file.read(block.data(), static_cast<std::streamsize>(block.size())) || file.gcount() > 0) {
    text.append(block.data(), static_cast<std::size_t>(file.gcount()));
  }
  if (file.bad()) {
    throw InputError("Could not open: " + path);
  }
  return text;
}

StudyTable readStudyTable(const std::string& path, const RawTableTransform& computed) {
  return parseStudyTable(readTextFile(path), path, computed);
}

}  // namespace sylvara
