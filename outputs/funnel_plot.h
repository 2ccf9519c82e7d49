#pragma once

#include <ostream>

#include "outputs/run_results.h"

namespace sylvara {

/// Draws section D's funnel plot as one SVG document: two panels, each effect as a point at its
/// value (left: the effect size; right: its residual from the multilevel model's fixed effects)
/// against its standard error √vᵢ on an inverted axis (0 at the top), with the pseudo-95%
/// region c ± 1.96·SE shaded about c (left: section D's overall mean, or the weighted mean of
/// its group means, without moderators; right: 0), both named in the caption. Draws panels
/// without points when section D did not run. Write failures are left in the stream's state.
void writeFunnelPlot(std::ostream& out, const RunResults& r);

}  // namespace sylvara
