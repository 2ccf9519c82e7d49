#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "driver/run_results.h"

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

/// The code points of `text`: well-formed UTF-8 sequences as they stand, every other byte as
/// the Latin-1 character of the same value, so a name in any encoding survives and stays legible.
std::u32string decodeText(std::string_view text);

/// `cp` encoded as UTF-8 and appended to `out`. `cp` must be a Unicode scalar value.
void appendUtf8(std::string& out, char32_t cp);

/// `text` as a quoted JSON string: always valid JSON whatever bytes `text` holds (see decodeText).
std::string jsonQuoted(std::string_view text);

/// Shortest text that reads back as exactly `x`; "null" for NaN and infinities.
std::string jsonNumber(double x);

/// I² = max(0, (Q − df)/Q), the share of Q beyond its expectation. Meaningful only for df > 0.
double iSquared(double q, int df);

/// H² = Q/df. Meaningful only for df > 0.
double hSquared(double q, int df);

}  // namespace sylvara
