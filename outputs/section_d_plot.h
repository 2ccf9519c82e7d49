#pragma once

#include <optional>
#include <string>
#include <vector>

#include "meta/analysis_result.h"
#include "multilevel/multilevel_analysis.h"

namespace sylvara {

/// Section D's estimates as the forest plot draws pooled estimates: the overall mean (one
/// group) or each group's mean, with its 95% interval, and the overall mean's prediction
/// interval.
struct SectionDPlot {
  std::optional<PooledRow> all;   // the overall mean; empty with several groups
  std::vector<PooledRow> groups;  // each group's mean, labelled by its group code
  std::optional<double> predictionLower;
  std::optional<double> predictionUpper;
  std::string intervalNote;  // how the intervals are cluster-robust; empty when they are not
};

/// The plot's rows of `r`: each coefficient's mean, and the variance whose 1.96·√variance
/// half-width is the coefficient's own interval (z, t, or cluster-robust when the fit has robust
/// figures), so that the row's interval is the report's. None for a fit with moderators.
SectionDPlot sectionDPlot(const MultilevelResult& r);

}  // namespace sylvara
