#pragma once

#include <cassert>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace sylvara {

/// `text` as a quoted JSON string: always valid JSON whatever bytes `text` holds (decoded as by
/// decodeText).
std::string jsonQuoted(std::string_view text);

/// Shortest text that reads back as exactly `x`; "null" for NaN and infinities.
std::string jsonNumber(double x);

/// Pretty-printing JSON emitter: two-space indentation, except that an object or array opened
/// inline stays on one line (the study list would otherwise take six lines a study). A writer
/// with `baseDepth` d writes a value that will stand d levels deep in a document, so that its
/// text can be inserted there with verbatim.
class JsonWriter {
 public:
  explicit JsonWriter(std::ostream& out, std::size_t baseDepth = 0)
      : out_(out), baseDepth_(baseDepth) {}

  void beginObject(bool inlineObject = false) { open('{', inlineObject); }
  void endObject() { close('}'); }
  void beginArray(bool inlineArray = false) { open('[', inlineArray); }
  void endArray() { close(']'); }

  void key(std::string_view name) {
    separate();
    put(jsonQuoted(name));
    put(": ");
    afterKey_ = true;
  }

  void string(std::string_view text) { scalar(jsonQuoted(text)); }
  void number(double x) { scalar(jsonNumber(x)); }
  void integer(long long n) { scalar(std::to_string(n)); }
  void boolean(bool b) { scalar(b ? "true" : "false"); }
  void null() { scalar("null"); }
  /// A value already written as JSON text, laid out for the current depth.
  void verbatim(std::string_view text) { scalar(text); }
  void optionalNumber(const std::optional<double>& x) {
    if (x) {
      number(*x);
    } else {
      null();
    }
  }

  void finish() {
    assert(levels_.empty() && "unbalanced JSON document");
    put("\n");
  }

 private:
  struct Level {
    bool inlineLevel;
    bool empty;
  };

  void put(std::string_view s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }
  void separate();
  void newline(std::size_t depth);
  void scalar(std::string_view text) {
    separate();
    put(text);
  }
  void open(char bracket, bool inlineLevel);
  void close(char bracket);

  std::ostream& out_;
  std::size_t baseDepth_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

}  // namespace sylvara
