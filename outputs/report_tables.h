#pragma once

#include "meta/analysis_result.h"
#include "zudoz_arav/model_comparison.h"

namespace sylvara {

class Console;

/// Section A's TABLE 1 (heterogeneity) and TABLE 2 (pooled effect sizes), every figure as
/// tableText writes it for its column.
void printTraditionalTables(Console& console, const AnalysisResult& result, bool boxRules);

/// Section B's tables: as section A's, with the polytomy-adjusted columns, after one "poly"
/// line per pruned group tree whose new root kept more than two children.
void printPhylogeneticTables(Console& console, const AnalysisResult& result, bool boxRules);

/// Section C: information criteria and −2 log-likelihoods of the four models. A figure that is
/// not a number shows as "-", and a notice on standard error says why for each such model.
void printModelComparison(Console& console, const ModelComparison& comparison, bool boxRules);

}  // namespace sylvara
