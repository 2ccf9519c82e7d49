#include "driver/study_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/errors.h"
#include "phylogeny/quoted_text.h"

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
  RecordReader(const std::string& fileName, long record) : fileName_(fileName), record_(record) {}

  [[noreturn]] void fail(const Field& field, const std::string& what) const {
    std::ostringstream message;
    message << fileName_ << " line " << field.line << " (record " << record_ << "): " << what;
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
};

}  // namespace

bool fileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

StudyTable parseStudyTable(const std::string& text, const std::string& fileName) {
  // An editor's byte-order mark is no part of the first species name (the tree reader skips
  // it too).
  const bool bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  const std::vector<Field> fields = splitFields(bom ? text.substr(3) : text);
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

StudyTable readStudyTable(const std::string& path) {
  struct stat status {};
  std::ifstream file;
  if (::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
    file.open(path, std::ios::binary);
  }
  if (!file.is_open() || !file) {
    throw InputError("Could not open: " + path);
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) {
    throw InputError("Could not open: " + path);
  }
  return parseStudyTable(text.str(), path);
}

}  // namespace sylvara
