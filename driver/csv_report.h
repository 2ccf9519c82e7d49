#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "driver/run_results.h"

namespace sylvara {

/// Writes the figures of sections A, B and C as one tidy table: a header row, then one row per
/// (section, model, block, group); columns and rows in docs/output-formats.md. Numbers at full
/// double precision, an empty cell where a figure does not apply or is not finite. Write
/// failures are left in the stream's state for the caller.
void writeCsvReport(std::ostream& out, const RunResults& r);

/// `field` as one RFC 4180 field: quoted, with its quotes doubled, when it holds a comma, a
/// quote, a line break or leading or trailing blanks; as it stands otherwise.
std::string csvField(std::string_view field);

}  // namespace sylvara
