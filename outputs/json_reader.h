#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sylvara {

/// A JSON value as parseJson reads it.
struct JsonValue {
  enum class Kind { kNull, kBoolean, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's value (escapes decoded), or a number's literal as written
  std::vector<JsonValue> elements;
  std::vector<std::pair<std::string, JsonValue>> members;  // in document order
  std::size_t offset = 0;  // byte offset in the text where the value starts
  std::size_t end = 0;     // and just past its last byte

  /// The member named `key`, or null when there is none (or this is no object).
  const JsonValue* find(std::string_view key) const;
};

/// Receives one element of a hooked array with the byte span [begin, end) of its text.
using JsonElementHook =
    std::function<void(const JsonValue& element, std::size_t begin, std::size_t end)>;

/// Parses `text` as one JSON document, strictly (RFC 8259): no comments, no trailing commas,
/// no member name twice in an object, well-formed UTF-8, nesting at most 64 deep. The elements
/// of the array reached through the member names `hookPath` from the top-level object (for
/// example {"sectionE", "perTree"}) are handed to `hook` one at a time and not kept, so that a
/// long array never stands in memory whole. Throws InputError "<fileName>, line L, column C:
/// <what was expected and found>".
JsonValue parseJson(const std::string& text, const std::string& fileName,
                    const std::vector<std::string>& hookPath = {},
                    const JsonElementHook& hook = {});

/// "line L, column C" of a byte offset (columns count UTF-8 code points).
std::string jsonPlace(const std::string& text, std::size_t offset);

}  // namespace sylvara
