#pragma once

#include <string>
#include <string_view>

namespace sylvara {

/// The code points of `text`: well-formed UTF-8 sequences as they stand, every other byte as
/// the Latin-1 character of the same value, so a name in any encoding survives and stays legible.
std::u32string decodeText(std::string_view text);

/// `cp` encoded as UTF-8 and appended to `out`. `cp` must be a Unicode scalar value.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace sylvara
