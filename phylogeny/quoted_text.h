#pragma once

#include <string>

namespace sylvara {

/// True for the bytes that escapedText writes as \xNN: those below 0x20, and 0x7F.
inline bool isControlByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

/// The text with each control byte written as \xNN, for anything that reaches the console: a
/// NUL would end a message where it is printed, and a carriage return or an escape sequence
/// would garble the screen.
inline std::string escapedText(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (isControlByte(c)) {
      const auto byte = static_cast<unsigned char>(c);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

/// The text in double quotes for a message, escaped as by escapedText.
inline std::string quotedText(const std::string& text) { return "\"" + escapedText(text) + "\""; }

}  // namespace sylvara
