#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "outputs/run_results.h"

namespace sylvara {

struct CsvContext;

/// Writes the figures of sections A, B and C as one tidy table: a header row, then one row per
/// (section, model, block, group); columns and rows in docs/output-formats.md. Numbers at full
/// double precision, an empty cell where a figure does not apply or is not finite. Write
/// failures are left in the stream's state for the caller.
void writeCsvReport(std::ostream& out, const RunResults& r);

/// The rows of one results section ("A" or "B"), in the order docs/output-formats.md gives.
void writeCsvSection(std::ostream& out, const CsvContext& context, const char* section,
                     const AnalysisResult& a);

/// Section C's fixed and random rows of one model (`block` "traditional" or "phylogenetic").
void writeCsvModelRows(std::ostream& out, const CsvContext& context, const char* block,
                       const ModelFit& fit, std::int32_t studies);

/// `field` as one RFC 4180 field: quoted, with its quotes doubled, when it holds a comma, a
/// quote, a line break or leading or trailing blanks; as it stands otherwise.
std::string csvField(std::string_view field);

}  // namespace sylvara
