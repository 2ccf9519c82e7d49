#include "outputs/json_writer.h"

#include <cmath>

#include "outputs/format/number_text.h"
#include "outputs/format/utf8_text.h"

namespace sylvara {

std::string jsonQuoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char32_t cp : decodeText(text)) {
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (cp < 0x20) {
          out += "\\u00";
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 0xF]);
        } else {
          appendUtf8(out, cp);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string jsonNumber(double x) {
  if (!std::isfinite(x)) {
    return "null";
  }
  // The exponent form of the shortest text ("1e-05", "1e+300") is valid JSON as it stands.
  return shortestText(x);
}

// Writes the comma and line break that come before a member or element.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) {
    return;
  }
  Level& level = levels_.back();
  if (!level.empty) {
    put(",");
  }
  if (level.inlineLevel) {
    if (!level.empty) {
      put(" ");
    }
  } else {
    newline(levels_.size());
  }
  level.empty = false;
}

void JsonWriter::newline(std::size_t depth) {
  put("\n");
  for (std::size_t i = 0; i < baseDepth_ + depth; ++i) {
    put("  ");
  }
}

void JsonWriter::open(char bracket, bool inlineLevel) {
  separate();
  const bool parentInline = !levels_.empty() && levels_.back().inlineLevel;
  put(std::string_view(&bracket, 1));
  levels_.push_back({inlineLevel || parentInline, true});
}

void JsonWriter::close(char bracket) {
  assert(!levels_.empty() && "closing a JSON level that was never opened");
  const Level level = levels_.back();
  levels_.pop_back();
  if (!level.empty && !level.inlineLevel) {
    newline(levels_.size());
  }
  put(std::string_view(&bracket, 1));
}

}  // namespace sylvara
