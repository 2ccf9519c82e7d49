#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace sylvara {

class Console;

/// The outcome of trying to give a file one name.
enum class NameClaim {
  kClaimed,  // the file now bears the name
  kTaken,    // something of that name exists (a dangling link counts)
  kFailed,   // the name could not be given for another reason: unwritable folder, full disk
};

/// The name a file was given, or the one at which giving it a name failed.
struct ClaimedName {
  std::string name;
  bool claimed = false;
};

/// Tries `claim` on base, nextFileName(base), ... until a name is claimed or a claim fails.
/// Each try is the atomic act of taking the name, so runs started together never share one.
/// When the name claimed differs from the base, writes the notice
/// "ERROR: <base> already exists ACTION: Saved file to <name>". Fails, without a notice, at a
/// failed claim or where the sequence cannot advance.
ClaimedName uniqueFileName(const std::string& base,
                           const std::function<NameClaim(const std::string&)>& claim,
                           Console& console);

/// The candidate after a name: "x.txt" -> "x.txt(1)", "x.txt(41)" -> "x.txt(42)". The prefix is
/// everything before the name's first "(". A name ending in ")" whose last "(" stands at position
/// 0 or 1, or that has none, comes back unchanged.
std::string nextFileName(const std::string& name);

/// The decimal integer at the start of the text (0 when there is none).
std::int32_t textToInt(const std::string& text);

/// The integer in plain decimal.
std::string intToText(std::int32_t value);

}  // namespace sylvara
