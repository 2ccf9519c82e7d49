/*
 * Reads and writes UTF-8 one code point at a time. utf8SequenceLength alone judges what is well
 * formed; decodeText walks a text with it and takes a single byte where it answers 0, so decoding
 * always advances and has no failure case. appendUtf8 is the inverse for one code point.
 */
#include "outputs/format/utf8_text.h"

#include <cassert>

namespace sylvara {

std::size_t utf8SequenceLength(std::string_view text, std::size_t i, char32_t& cp) {
  auto byte = [&](std::size_t j) { return static_cast<unsigned char>(text[j]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t length = 0;
  char32_t lowest = 0;
  // C0 and C1 could only begin overlong forms, and F5 upwards only values above U+10FFFF, so none
  // of them is a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
    lowest = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    lowest = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    lowest = 0x10000;
  } else {
    return 0;
  }
  // Refuses a sequence cut off by the end of the text before its bytes are read. cp may already
  // hold partial bits, so it counts only when the result is not 0.
  if (i + length > text.size()) {
    return 0;
  }
  for (std::size_t j = 1; j < length; ++j) {
    const unsigned char b = byte(i + j);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // E0 80 80 gives 0, below 0x800 and so overlong; ED A0 80 gives the surrogate D800.
  if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return length;
}

std::u32string decodeText(std::string_view text) {
  std::u32string cps;
  cps.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t length = utf8SequenceLength(text, i, cp);
    if (length == 0) {
      cps.push_back(static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      cps.push_back(cp);
      i += length;
    }
  }
  return cps;
}

void appendUtf8(std::string& out, char32_t cp) {
  assert(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF) && "not a Unicode scalar value");
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace sylvara
