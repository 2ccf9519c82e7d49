#pragma once

#include <cstddef>
#include <string>

namespace sylvara {

/// True for the bytes that escapedText writes as \xNN: those below 0x20, and 0x7F.
inline bool isControlByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

/// Appends the text with each control byte written as \xNN, for anything that reaches the
/// console: a NUL would end a message where it is printed, and a carriage return or an escape
/// sequence would garble the screen.
inline void appendEscaped(std::string* out, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isControlByte(text[i])) {
      const auto byte = static_cast<unsigned char>(text[i]);
      out->append(text, plain, i - plain);
      *out += "\\x";
      *out += kHex[byte >> 4];
      *out += kHex[byte & 0xF];
      plain = i + 1;
    }
  }
  out->append(text, plain, std::string::npos);
}

/// The text escaped as appendEscaped writes it.
inline std::string escapedText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(&out, text);
  return out;
}

/// The text in double quotes for a message, escaped as by escapedText.
inline std::string quotedText(const std::string& text) { return "\"" + escapedText(text) + "\""; }

}  // namespace sylvara
