#pragma once

#include <ostream>

#include "outputs/run_results.h"

namespace sylvara {

/// Writes the figures of sections A, B and C as one tidy table: a header row, then one row per
/// (section, model, block, group); columns and rows in docs/output-formats.md. Numbers at full
/// double precision, an empty cell where a figure does not apply or is not finite. Write
/// failures are left in the stream's state for the caller.
void writeCsvReport(std::ostream& out, const RunResults& r);

}  // namespace sylvara
