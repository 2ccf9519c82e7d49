#pragma once

#include <ostream>

#include "outputs/json_writer.h"
#include "outputs/run_results.h"

namespace sylvara {

/// Writes every figure of `r` as one UTF-8 JSON document (schema in docs/output-formats.md,
/// members in json_schema.h). Numbers at full double precision, NaN and infinities as null.
/// Never throws on odd data; write failures are left in the stream's state for the caller.
void writeJsonReport(std::ostream& out, const RunResults& r);

/// One results section as the JSON object SECTION of docs/output-formats.md.
void writeJsonSection(JsonWriter& w, const AnalysisResult& a);

}  // namespace sylvara
