#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace sylvara {

class Console;

/// The first name in the sequence base, nextFileName(base), ... under which no file exists.
/// When that differs from the base, writes the notice
/// "ERROR: <base> already exists ACTION: Saved file to <name>". Creates no file.
std::string uniqueFileName(const std::string& base, Console& console);

/// The candidate after a name: "x.txt" -> "x.txt(1)", "x.txt(41)" -> "x.txt(42)". The prefix is
/// everything before the name's first "(". A name ending in ")" whose last "(" stands at position
/// 0 or 1, or that has none, comes back unchanged.
std::string nextFileName(const std::string& name);

/// The decimal integer at the start of the text (0 when there is none).
std::int32_t textToInt(const std::string& text);

/// The integer in plain decimal.
std::string intToText(std::int32_t value);

}  // namespace sylvara
