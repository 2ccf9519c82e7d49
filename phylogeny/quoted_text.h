#pragma once

#include <string>

namespace sylvara {

/// The text in double quotes for a message, each control byte (below 0x20, and 0x7F) written
/// as \xNN: a NUL would end the message where it is printed, and a carriage return or an
/// escape sequence would garble the console.
inline std::string quotedText(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace sylvara
