#pragma once

#include <cstdint>
#include <ostream>

#include "meta/analysis_result.h"
#include "meta/publication_bias.h"
#include "zudoz_arav/model_comparison.h"

namespace sylvara {

struct CsvContext;

/// The rows of one results section ("A" or "B"), in the order docs/output-formats.md gives.
void writeCsvSection(std::ostream& out, const CsvContext& context, const char* section,
                     const AnalysisResult& a);

/// Section C's fixed and random rows of one model (`block` "traditional" or "phylogenetic").
void writeCsvModelRows(std::ostream& out, const CsvContext& context, const char* block,
                       const ModelFit& fit, std::int32_t studies);

/// Section A's rows of the bias tests, section "A", model "fixed": block "egger" (`k`,
/// `mean` = slope, `variance` = SE², `df`, `p`) and "failsafe" (`k` = the fail-safe number,
/// `z2` = Z², `p`).
void writeSectionABiasCsv(std::ostream& out, const CsvContext& context,
                          const EggerRegression& egger, const FailSafeNumber& failSafe);

}  // namespace sylvara
