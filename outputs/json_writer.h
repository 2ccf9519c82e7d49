#pragma once

#include <cassert>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "outputs/json_report.h"

namespace sylvara {

/// Pretty-printing JSON emitter: two-space indentation, except that an object opened with
/// `inlineObject` stays on one line (the study list would otherwise take six lines a study).
/// A writer with `baseDepth` d writes a value that will stand d levels deep in a document, so
/// that its text can be inserted there with rawValue.
class JsonWriter {
 public:
  explicit JsonWriter(std::ostream& out, std::size_t baseDepth = 0)
      : out_(out), baseDepth_(baseDepth) {}

  void beginObject(bool inlineObject = false) { open('{', inlineObject); }
  void endObject() { close('}'); }
  void beginArray() { open('[', false); }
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

  // Writes the comma and line break that come before a member or element.
  void separate() {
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

  void newline(std::size_t depth) {
    put("\n");
    for (std::size_t i = 0; i < baseDepth_ + depth; ++i) {
      put("  ");
    }
  }

  void scalar(std::string_view text) {
    separate();
    put(text);
  }

  void open(char bracket, bool inlineLevel) {
    separate();
    const bool parentInline = !levels_.empty() && levels_.back().inlineLevel;
    put(std::string_view(&bracket, 1));
    levels_.push_back({inlineLevel || parentInline, true});
  }

  void close(char bracket) {
    assert(!levels_.empty() && "closing a JSON level that was never opened");
    const Level level = levels_.back();
    levels_.pop_back();
    if (!level.empty && !level.inlineLevel) {
      newline(levels_.size());
    }
    put(std::string_view(&bracket, 1));
  }

  std::ostream& out_;
  std::size_t baseDepth_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

}  // namespace sylvara
