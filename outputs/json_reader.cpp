/*
 * Parses a JSON text by recursive descent into a tree of JsonValue and throws InputError, with
 * file, line and column, at the first thing out of place. parseValue picks a reader by the first
 * character, and parseObject and parseArray call back into it. They share pos_, which only moves
 * forwards, and path_, the member names leading to the value being read. At an array whose path
 * equals the hook path, elements go to the hook one by one instead of into the tree, so that array
 * comes back without elements.
 */
#include "outputs/json_reader.h"

#include <unordered_set>

#include "base/errors.h"
#include "outputs/format/utf8_text.h"
#include "outputs/json_writer.h"

namespace sylvara {

namespace {

// Counts nested objects and arrays: the outermost has depth 0, so 64 levels pass and the 65th
// fails.
constexpr std::size_t kMaxDepth = 64;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads one document, once. It holds references to the text, file name, hook path and hook, so all
// four must outlive it; parseJson uses it within a single expression.
class JsonParser {
 public:
  JsonParser(const std::string& text, const std::string& fileName,
             const std::vector<std::string>& hookPath, const JsonElementHook& hook)
      : text_(text), fileName_(fileName), hookPath_(hookPath), hook_(hook) {}

  JsonValue document() {
    JsonValue value = parseValue(0);
    skipBlanks();
    if (pos_ < text_.size()) {
      fail(pos_, "expected the end of the document, found " + found());
    }
    return value;
  }

 private:
  [[noreturn]] void fail(std::size_t at, const std::string& what) const {
    throw InputError(fileName_ + ", " + jsonPlace(text_, at) + ": " + what);
  }

  // Describes the byte at pos_, so a caller must fail before it moves past the offending byte.
  std::string found() const {
    if (pos_ >= text_.size()) {
      return "the end of the file";
    }
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c < 0x20 || c >= 0x7F) {
      return "byte 0x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 0xF];
    }
    return "\"" + std::string(1, text_[pos_]) + "\"";
  }

  void skipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  void expect(char c, const char* what) {
    skipBlanks();
    if (pos_ >= text_.size() || text_[pos_] != c) {
      fail(pos_, std::string("expected ") + what + ", found " + found());
    }
    ++pos_;
  }

  // An empty hook path turns hooking off; otherwise a top-level array, whose path is empty too,
  // would match it.
  bool isHooked() const {
    return !hookPath_.empty() && path_.size() == hookPath_.size() && path_ == hookPath_;
  }

  JsonValue parseValue(std::size_t depth) {
    skipBlanks();
    JsonValue value;
    // Taken after the blanks, so the range from offset to end is exactly the value's own text.
    value.offset = pos_;
    if (pos_ >= text_.size()) {
      fail(pos_, "expected a value, found the end of the file");
    }
    const char c = text_[pos_];
    // The parser recurses once per level; the bound keeps a hostile file off the stack's end.
    if ((c == '{' || c == '[') && depth >= kMaxDepth) {
      fail(pos_, "values nest more than " + std::to_string(kMaxDepth) + " levels deep");
    }
    if (c == '{') {
      parseObject(&value, depth);
    } else if (c == '[') {
      parseArray(&value, depth);
    } else if (c == '"') {
      value.kind = JsonValue::Kind::kString;
      value.text = parseString();
    } else if (c == '-' || isDigit(c)) {
      value.kind = JsonValue::Kind::kNumber;
      // The number stays as its source text, so nothing is rounded or overflows while parsing.
      value.text = parseNumber();
    } else if (literal("true")) {
      value.kind = JsonValue::Kind::kBoolean;
      value.boolean = true;
    } else if (literal("false")) {
      value.kind = JsonValue::Kind::kBoolean;
    } else if (literal("null")) {
      value.kind = JsonValue::Kind::kNull;
    } else {
      fail(pos_, "expected a value, found " + found());
    }
    value.end = pos_;
    return value;
  }

  // Matches a prefix and ignores what follows: "truex" yields true, and the x then fails where the
  // caller expects a comma, a closing bracket or the end.
  bool literal(const char* word) {
    const std::string w(word);
    if (text_.compare(pos_, w.size(), w) != 0) {
      return false;
    }
    pos_ += w.size();
    return true;
  }

  // Expects pos_ on the opening brace. After a comma the loop demands another name, so a trailing
  // comma is an error.
  void parseObject(JsonValue* value, std::size_t depth) {
    value->kind = JsonValue::Kind::kObject;
    ++pos_;
    skipBlanks();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return;
    }
    std::unordered_set<std::string> names;
    for (;;) {
      skipBlanks();
      const std::size_t at = pos_;
      if (pos_ >= text_.size() || text_[pos_] != '"') {
        fail(pos_, "expected a member name in double quotes, found " + found());
      }
      std::string name = parseString();
      if (!names.insert(name).second) {
        fail(at, "the member name " + jsonQuoted(name) + " occurs twice in one object");
      }
      expect(':', "\":\" after a member name");
      // The name is on path_ just while its value is parsed, which is how isHooked knows where
      // that value sits.
      path_.push_back(name);
      JsonValue member = parseValue(depth + 1);
      path_.pop_back();
      value->members.emplace_back(std::move(name), std::move(member));
      skipBlanks();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      expect('}', "\",\" or \"}\" after a member");
      return;
    }
  }

  void parseArray(JsonValue* value, std::size_t depth) {
    value->kind = JsonValue::Kind::kArray;
    // Must be settled before path_ is replaced below. Without a callable hook the elements stay in
    // the tree.
    const bool hooked = isHooked() && hook_;
    ++pos_;
    skipBlanks();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return;
    }
    // Elements of an array are no member of an object: the path does not reach into them.
    std::vector<std::string> saved;
    saved.swap(path_);
    // With hook path "a", the inner array of {"a":[{"a":[1]}]} has two entries on its path, this
    // marker and "a", so it is not hooked; with an empty path here it would be.
    path_.push_back("\x01element");
    for (;;) {
      skipBlanks();
      const std::size_t begin = pos_;
      JsonValue element = parseValue(depth + 1);
      if (hooked) {
        // The hook gets the element and its range in the text, pos_ being just past it. The local
        // element ends with this round, so a long array need not be held in memory whole.
        hook_(element, begin, pos_);
      } else {
        value->elements.push_back(std::move(element));
      }
      skipBlanks();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      expect(']', "\",\" or \"]\" after an element");
      break;
    }
    path_.swap(saved);
  }

  std::string parseNumber() {
    const std::size_t start = pos_;
    if (text_[pos_] == '-') {
      ++pos_;
    }
    // A leading 0 takes no further digits: in "012" the number ends after the 0, and the caller
    // fails at the 1.
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (pos_ < text_.size() && isDigit(text_[pos_])) {
      while (pos_ < text_.size() && isDigit(text_[pos_])) {
        ++pos_;
      }
    } else {
      fail(pos_, "expected a digit in a number, found " + found());
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (pos_ >= text_.size() || !isDigit(text_[pos_])) {
        fail(pos_, "expected a digit after the decimal point, found " + found());
      }
      while (pos_ < text_.size() && isDigit(text_[pos_])) {
        ++pos_;
      }
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        ++pos_;
      }
      if (pos_ >= text_.size() || !isDigit(text_[pos_])) {
        fail(pos_, "expected a digit in the exponent, found " + found());
      }
      while (pos_ < text_.size() && isDigit(text_[pos_])) {
        ++pos_;
      }
    }
    return text_.substr(start, pos_ - start);
  }

  unsigned hexDigit(std::size_t at) const {
    // Past the end a NUL stands in, which is no hexadecimal digit and so reaches the failure
    // below.
    const char c = at < text_.size() ? text_[at] : '\0';
    if (isDigit(c)) {
      return static_cast<unsigned>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
      return static_cast<unsigned>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
      return static_cast<unsigned>(c - 'A' + 10);
    }
    fail(at, "expected four hexadecimal digits after \\u");
  }

  // pos_ stays at the first digit until all four are read, so hexDigit can report the exact place
  // of a bad one.
  char32_t readHex4() {
    char32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      cp = (cp << 4) | hexDigit(pos_ + static_cast<std::size_t>(i));
    }
    pos_ += 4;
    return cp;
  }

  // A well-formed UTF-8 sequence starting at pos_ (already known to be >= 0x80), appended.
  void copyUtf8(std::string* out) {
    char32_t cp = 0;
    const std::size_t length = utf8SequenceLength(text_, pos_, cp);
    if (length == 0) {
      fail(pos_, "a string holds a byte that is not UTF-8");
    }
    out->append(text_, pos_, length);
    pos_ += length;
  }

  std::string parseString() {
    // Kept for the message: a missing quote is noticed only at the end of the text, far from where
    // the string began.
    const std::size_t opened = pos_++;
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) {
        fail(opened, "a string is never closed by \"");
      }
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) {
        fail(pos_, "a string holds a control character (write it as an escape)");
      }
      if (c >= 0x80) {
        copyUtf8(&out);
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      const std::size_t escape = pos_++;
      // A backslash that ends the text gives NUL here and is reported as an unknown escape.
      const char e = pos_ < text_.size() ? text_[pos_++] : '\0';
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t cp = readHex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // pos_ may equal the text's length here; compare then sees an empty rest and reports a
            // mismatch.
            if (text_.compare(pos_, 2, "\\u") != 0) {
              fail(escape, "a \\u escape of a high surrogate is not followed by a low one");
            }
            pos_ += 2;
            const char32_t low = readHex4();
            if (low < 0xDC00 || low > 0xDFFF) {
              fail(escape, "a \\u escape of a high surrogate is not followed by a low one");
            }
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail(escape, "a \\u escape of a low surrogate stands alone");
          }
          // Surrogates were joined or refused above, so cp meets appendUtf8's precondition.
          appendUtf8(out, cp);
          break;
        }
        default:
          fail(escape, "unknown escape in a string");
      }
    }
  }

  const std::string& text_;
  const std::string& fileName_;
  const std::vector<std::string>& hookPath_;
  const JsonElementHook& hook_;
  std::vector<std::string> path_;
  std::size_t pos_ = 0;
};

}  // namespace

// Searches in order and returns the first match, or null when there is none. The pointer leads
// into members, so it lasts only while they stay in place.
const JsonValue* JsonValue::find(std::string_view key) const {
  for (const auto& [name, value] : members) {
    if (name == key) {
      return &value;
    }
  }
  return nullptr;
}

std::string jsonPlace(const std::string& text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  // Continuation bytes add no column: after a two-byte "é" the next character is in column 2. An
  // offset beyond the text gives the place of its end.
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

JsonValue parseJson(const std::string& text, const std::string& fileName,
                    const std::vector<std::string>& hookPath, const JsonElementHook& hook) {
  return JsonParser(text, fileName, hookPath, hook).document();
}

}  // namespace sylvara
