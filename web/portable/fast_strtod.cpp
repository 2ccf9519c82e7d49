// The page's strtod: the C library's reads decimals in long double, which WebAssembly emulates
// in software, and the readers of trees and tables spent a third of a run there. The whole
// family is defined here, so that the C library's object, which defines all of it, is never
// linked beside it.

#include <cstdio>
#include <cstdlib>

#include "decimal_reader.h"

extern "C" {

double strtod(const char* text, char** end) { return sylvara::readDecimal<double>(text, end); }

float strtof(const char* text, char** end) { return sylvara::readDecimal<float>(text, end); }

long double strtold(const char* text, char** end) {
  // Nothing of the program's reads a long double: the C library's scanner, at its own pace.
  long double value = 0.0L;
  int consumed = 0;
  if (std::sscanf(text, "%Lg%n", &value, &consumed) != 1) {
    consumed = 0;
  }
  if (end != nullptr) {
    *end = const_cast<char*>(text + consumed);
  }
  return value;
}

double strtod_l(const char* text, char** end, locale_t) { return strtod(text, end); }

float strtof_l(const char* text, char** end, locale_t) { return strtof(text, end); }

long double strtold_l(const char* text, char** end, locale_t) { return strtold(text, end); }

}  // extern "C"
