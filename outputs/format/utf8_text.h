#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sylvara {

/// The code points of `text`: well-formed UTF-8 sequences as they stand, every other byte as
/// the Latin-1 character of the same value, so a name in any encoding survives and stays legible.
std::u32string decodeText(std::string_view text);

/// Length of the well-formed UTF-8 sequence at text[i] (i < text.size()), its code point in
/// `cp`; 0 when the byte there does not start one (RFC 3629: no overlong forms, no surrogates,
/// nothing above U+10FFFF).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i, char32_t& cp);

/// `cp` encoded as UTF-8 and appended to `out`. `cp` must be a Unicode scalar value.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace sylvara
