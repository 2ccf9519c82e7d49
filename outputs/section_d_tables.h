#pragma once

#include <string>

#include "multilevel/multilevel_analysis.h"

namespace sylvara {

class Console;

/// "RESULTS SECTION D. Phylogenetic multilevel meta-analysis (REML)." or "(ML).".
std::string sectionDHeading(Estimation method);

/// Section D's summary lines and tables: TABLE 1 (variance components, with the phylogenetic
/// signal and the test of σ²_phylogeny = 0), TABLE 2 (fixed effects, with the prediction
/// interval of the overall mean) and TABLE 3 (heterogeneity, likelihood, information criteria);
/// then the fit's notices about the model on standard error.
void printMultilevelTables(Console& console, const MultilevelResult& result, bool boxRules);

}  // namespace sylvara
