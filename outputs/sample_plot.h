#pragma once

#include "meta/analysis_result.h"
#include "outputs/sample_results.h"

namespace sylvara {

/// Section B's pooled rows as the forest plot draws them for a run over several trees: each
/// estimate pooled by Rubin's rules, its interval the t interval of section E (the variance is
/// the one whose ±1.96·√σ² spans it: not a variance to report), NaN where that interval is
/// undefined (a bound not finite, or under one Barnard–Rubin df). Other fields as `phylogenetic`.
AnalysisResult pooledForPlot(const SampleResults& sample, const AnalysisResult& phylogenetic);

/// Section D's coefficients as the forest plot draws them for a run over several trees: pooled
/// by Rubin's rules, each spanning its t interval (its standard error the one whose ±1.96·se
/// spans it, NaN as in pooledForPlot); no prediction interval, which the pooling does not give.
/// Other fields as `multilevel`.
MultilevelResult pooledMultilevelForPlot(const SampleResults& sample,
                                         const MultilevelResult& multilevel);

}  // namespace sylvara
