#pragma once

#include <string>
#include <vector>

#include "meta/analysis_result.h"

namespace sylvara {

/// Section A: the grouped fixed- and random-effects meta-analysis of independent studies,
/// V = diag(v), in O(k) time and memory. y, v and codes are parallel, in tip order; `names`
/// (empty, or one per study) only words errors. Labels are the code texts; the adjusted fields
/// stay empty. Throws NumericalError when a variance is not positive and finite.
AnalysisResult traditionalMetaAnalysis(const std::vector<double>& y, const std::vector<double>& v,
                                       const std::vector<std::string>& codes,
                                       const std::vector<std::string>& names = {});

}  // namespace sylvara
