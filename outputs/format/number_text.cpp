#include "outputs/format/number_text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sylvara {

namespace {

// A table switches to exponent form where the fixed-point text would be longer than the
// exponent form carrying this many significant digits: up to there every fixed-point digit
// is one a double holds, and the figures of large data sets (an AIC of 2837877.07 for 10^6
// studies) keep the digits that tell two models apart.
constexpr int kTableSignificantDigits = 7;
// The most mantissa decimals a figure in exponent form gets in a table column.
constexpr int kMaxExponentDecimals = kTableSignificantDigits - 1;

template <typename... Args>
std::string printed(const char* format, Args... args) {
  const int length = std::snprintf(nullptr, 0, format, args...);
  std::string text(static_cast<std::size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, format, args...);
  return text;
}

std::string exponentText(double x, int decimals) { return printed("%.*e", decimals, x); }

// x, whose shortest digits printf's "%e" text `scientific` holds, in fixed-point notation with
// those digits ("1.25e+02" -> "125", "5e-03" -> "0.005"). A whole number is written with all
// of its own digits, as std::to_chars does: they are as many as the shortest ones and zeros.
std::string fixedFromExponentText(double x, const std::string& scientific) {
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (std::size_t i = 0; i < e; ++i) {
    if (std::isdigit(static_cast<unsigned char>(scientific[i]))) {
      digits += scientific[i];
    }
  }
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  const int count = static_cast<int>(digits.size());
  if (exponent >= count - 1) {
    return printed("%.0f", x);
  }
  const std::string fixed = std::signbit(x) ? "-" : "";
  if (exponent >= 0) {
    const std::size_t point = static_cast<std::size_t>(exponent) + 1;
    return fixed + digits.substr(0, point) + "." + digits.substr(point);
  }
  return fixed + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
}

// Whether a fixed-point text stands for x: it shows a non-zero digit, or x is zero.
bool showsFigure(const std::string& fixed, double x) {
  return x == 0.0 || fixed.find_first_of("123456789") != std::string::npos;
}

}  // namespace

std::string fixedText(double x, int decimals) { return printed("%.*f", decimals, x); }

std::string roundedText(double x, int decimals) {
  const std::string text = fixedText(x, decimals);
  if (text.find_first_not_of("-0.") == std::string::npos) {
    return fixedText(0.0, decimals);
  }
  return text;
}

std::string generalText(double x, int significant) { return printed("%.*g", significant, x); }

std::string shortestText(double x) {
#if defined(__cpp_lib_to_chars)
  // std::to_chars without a format gives the shortest text that round-trips; a double always
  // fits in 32 characters.
  char buffer[32];
  const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, x);
  return std::string(buffer, result.ptr);
#else
  return shortestTextByPrintf(x);
#endif
}

std::string shortestTextByPrintf(double x) {
  if (std::isnan(x)) {
    return std::signbit(x) ? "-nan" : "nan";
  }
  if (std::isinf(x)) {
    return x < 0.0 ? "-inf" : "inf";
  }
  // printf rounds correctly, so the fewest digits that read back as x are the shortest text's;
  // a text that reads back keeps doing so with more digits, so they are found by bisection.
  int fewest = 16;
  for (int low = 0; low < fewest;) {
    const int middle = (low + fewest) / 2;
    if (std::strtod(exponentText(x, middle).c_str(), nullptr) == x) {
      fewest = middle;
    } else {
      low = middle + 1;
    }
  }
  const std::string scientific = exponentText(x, fewest);
  const std::string fixed = fixedFromExponentText(x, scientific);
  // The shorter form, fixed-point on a tie.
  return fixed.size() <= scientific.size() ? fixed : scientific;
}

std::string tableText(double x, int width, int decimals) {
  if (!std::isfinite(x)) {
    return "-";
  }
  const std::string fixed = fixedText(x, decimals);
  const auto fits = [width](const std::string& text) {
    return static_cast<int>(text.size()) < width;
  };
  if (fits(fixed) || fixed.size() <= exponentText(x, kMaxExponentDecimals).size()) {
    return fixed;
  }
  for (int mantissa = kMaxExponentDecimals; mantissa > 0; --mantissa) {
    const std::string text = exponentText(x, mantissa);
    if (fits(text)) {
      return text;
    }
  }
  return exponentText(x, 0);
}

std::string columnText(double x, int width, int decimals, SmallFigures small) {
  if (!std::isfinite(x)) {
    return "-";
  }
  // A figure that rounds to zero in a column of fixed figures is 0, whatever the sign of its
  // rounding error: "-0.00" beside "0.00" would say that the thread count changed the figure.
  const std::string fixed =
      small == SmallFigures::kFixed ? roundedText(x, decimals) : fixedText(x, decimals);
  if (static_cast<int>(fixed.size()) < width &&
      (small == SmallFigures::kFixed || showsFigure(fixed, x))) {
    return fixed;
  }
  for (int mantissa = kMaxExponentDecimals; mantissa > 0; --mantissa) {
    std::string text = exponentText(x, mantissa);
    if (static_cast<int>(text.size()) < width) {
      return text;
    }
  }
  return exponentText(x, 0);
}

std::string intervalText(double lower, double upper, int width, int decimals, SmallFigures small) {
  if (!std::isfinite(lower) || !std::isfinite(upper)) {
    return "-";
  }
  const auto fits = [width](const std::string& text) {
    return static_cast<int>(text.size()) < width;
  };
  for (int d = decimals; d >= 0; --d) {
    const std::string a = fixedText(lower, d);
    const std::string b = fixedText(upper, d);
    if (small == SmallFigures::kExponent && (!showsFigure(a, lower) || !showsFigure(b, upper))) {
      break;
    }
    const std::string text = "(" + a + "," + b + ")";
    if (fits(text)) {
      return text;
    }
  }
  std::string text;
  for (int mantissa = kMaxExponentDecimals; mantissa >= 0; --mantissa) {
    text = "(" + exponentText(lower, mantissa) + "," + exponentText(upper, mantissa) + ")";
    if (fits(text)) {
      break;
    }
  }
  return text;
}

}  // namespace sylvara
