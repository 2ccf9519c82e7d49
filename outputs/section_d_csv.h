#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "multilevel/multilevel_analysis.h"

namespace sylvara {

/// Section D's rows of the CSV report, in the report's columns `header` (its column names in
/// order): section "D", model "REML" or "ML", and the blocks "variance" (one row a level and
/// one for the total: σ² in tau2, its profile interval in lower and upper, I²), "phylogeny" (the
/// likelihood-ratio test of σ²_phylogeny = 0 in Q, df and p), "pooled" (each coefficient: mean,
/// variance = SE², lower, upper, z2, df, p), "prediction" (the overall mean's prediction
/// interval), "residual" (Q_E), "between" (Q_M, with groups) and "fit" (aic, deviance = −2ℓ).
/// `tree` fills the column "tree" of a run over several trees. Columns the header lacks
/// are left out; write failures are left in the stream's state.
void writeSectionDCsv(std::ostream& out, const MultilevelResult& r,
                      const std::vector<std::string>& header, const std::string& tree = "");

}  // namespace sylvara
