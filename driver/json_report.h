#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "driver/run_results.h"

namespace sylvara {

/// Writes every figure of `r` as one UTF-8 JSON document (schema in docs/output-formats.md).
/// Numbers at full double precision, NaN and infinities as null. Never throws on odd data;
/// write failures are left in the stream's state for the caller.
void writeJsonReport(std::ostream& out, const RunResults& r);

/// `text` as a quoted JSON string: always valid JSON whatever bytes `text` holds (decoded as by
/// decodeText).
std::string jsonQuoted(std::string_view text);

/// Shortest text that reads back as exactly `x`; "null" for NaN and infinities.
std::string jsonNumber(double x);

}  // namespace sylvara
