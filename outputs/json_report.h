#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "outputs/run_results.h"

namespace sylvara {

class JsonWriter;

/// Writes every figure of `r` as one UTF-8 JSON document (schema in docs/output-formats.md).
/// Numbers at full double precision, NaN and infinities as null. Never throws on odd data;
/// write failures are left in the stream's state for the caller.
void writeJsonReport(std::ostream& out, const RunResults& r);

/// One results section as the JSON object SECTION of docs/output-formats.md.
void writeJsonSection(JsonWriter& w, const AnalysisResult& a);

/// One row of section C: {"aicFixed", "aicRandom", "devianceFixed", "devianceRandom"}.
void writeJsonModelFit(JsonWriter& w, const ModelFit& fit);

/// `text` as a quoted JSON string: always valid JSON whatever bytes `text` holds (decoded as by
/// decodeText).
std::string jsonQuoted(std::string_view text);

/// Shortest text that reads back as exactly `x`; "null" for NaN and infinities.
std::string jsonNumber(double x);

}  // namespace sylvara
