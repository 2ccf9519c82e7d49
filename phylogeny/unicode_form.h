#pragma once

#include <string>

namespace sylvara {

/// The text in Unicode normalisation form C (composed: "ü" as one code point, not "u" and a
/// combining diaeresis), so that two spellings of one name compare equal. Text that is not
/// valid UTF-8 comes back as it is. Meant for hints, not for matching names.
std::string nfcForm(const std::string& text);

}  // namespace sylvara
