#pragma once

#include <fast_float/fast_float.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace sylvara {

/// strtod's (or strtof's, for float) reading of `text` in the "C" locale: blanks skipped, an
/// optional sign, a decimal number, "inf", "infinity" or "nan", or a hexadecimal float; *end (when
/// given) past what was read, or at `text` when nothing was. Decimals are read by the Eisel–Lemire
/// algorithm (fast_float), correctly rounded as the C library's strtod is, without its long double
/// arithmetic, which WebAssembly emulates in software.
template <typename Real>
Real readDecimal(const char* text, char** end) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) {
    ++p;
  }
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') {
    ++p;
  }
  if (*p == '+' || *p == '-') {
    if (end != nullptr) {
      *end = const_cast<char*>(text);
    }
    return 0;
  }
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    // Rare enough to leave to the C library.
    double value = 0.0;
    int consumed = 0;
    if (std::sscanf(text, "%la%n", &value, &consumed) == 1) {
      if (end != nullptr) {
        *end = const_cast<char*>(text + consumed);
      }
      return static_cast<Real>(value);
    }
  }
  // The token's end, found without reading past it: the text may be the head of a large file.
  const char* last = p;
  while (std::isdigit(static_cast<unsigned char>(*last)) ||
         std::strchr(".eE+-", *last) != nullptr) {
    if (*last == '\0') {
      break;
    }
    ++last;
  }
  if (last == p) {
    while (last - p < 64 && *last != '\0') {
      ++last;
    }
  }
  Real value = 0;
  const fast_float::from_chars_result read = fast_float::from_chars(p, last, value);
  if (read.ec != std::errc() || read.ptr == p) {
    if (end != nullptr) {
      *end = const_cast<char*>(text);
    }
    return 0;
  }
  if (end != nullptr) {
    *end = const_cast<char*>(read.ptr);
  }
  return negative ? -value : value;
}

}  // namespace sylvara
