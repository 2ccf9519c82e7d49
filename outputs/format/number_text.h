#pragma once

#include <string>

namespace sylvara {

/// x in fixed-point notation with `decimals` digits after the point, as printf's "%.*f" writes
/// it in the "C" locale: every integer digit, "-0.00" for a small negative figure, "nan" or
/// "inf" when x is not finite.
std::string fixedText(double x, int decimals);

/// As fixedText, without the sign of a figure that rounds to zero ("0.00", not "-0.00"):
/// the form of the forest plot's labels and coordinates.
std::string roundedText(double x, int decimals);

/// x in general notation with `significant` digits and trailing zeros dropped, as printf's
/// "%.*g" writes it ("1.23457e+09", "0.5").
std::string generalText(double x, int significant);

/// The shortest text that reads back as exactly x ("0.1", "1e-05", "1e+300"); "nan", "inf" or
/// "-inf" when x is not finite.
std::string shortestText(double x);

/// shortestText by way of printf and strtod, for standard libraries whose std::to_chars does
/// not take a double (the page's WebAssembly build): the same text, character for character.
std::string shortestTextByPrintf(double x);

/// x as a report table shows it in a column of `width` characters with `decimals` decimals:
/// "-" when x is not finite (an undefined figure); fixed-point (fixedText) while that is no
/// longer than the exponent form with seven significant digits, even where it overflows the
/// column; beyond, the exponent form with as many digits as leave a blank in the column
/// ("5.02e+301" in 9 characters).
std::string tableText(double x, int width, int decimals);

/// How a non-zero figure that fixed-point shows as zero ("0.000" for 1e-6) is written.
enum class SmallFigures {
  kFixed,     // as zero: rounding noise of a statistic that is zero in exact arithmetic
  kExponent,  // in exponent form ("1.00e-06"): an estimate that is small, not zero
};

/// x in a column of `width` characters with `decimals` decimals, always shorter than the width
/// so a blank is left before it: "-" when x is not finite; fixed-point when that fits (and,
/// with SmallFigures::kExponent, shows a non-zero x as non-zero); otherwise the exponent form
/// with as many mantissa digits (at most six) as fit ("1.449e+06" in 10).
std::string columnText(double x, int width, int decimals,
                       SmallFigures small = SmallFigures::kFixed);

/// "(lower,upper)" shorter than `width` characters: fixed-point with `decimals` decimals or as
/// many fewer as make it fit, else both bounds in exponent form with as many digits as fit
/// ("(-4e+100,4e+100)"); small bounds as for columnText. "-" when a bound is not finite.
std::string intervalText(double lower, double upper, int width, int decimals,
                         SmallFigures small = SmallFigures::kFixed);

}  // namespace sylvara
