#pragma once

#include <ostream>

#include "outputs/run_results.h"

namespace sylvara {

/// Draws section D's funnel plot as one SVG document: two panels, each effect as a point at its
/// value (left: the effect size; right: its residual from the multilevel model's fixed effects)
/// against its precision 1/√vᵢ, with the pseudo-confidence region c ± 1.96/precision shaded
/// about c (left: the fixed-effects mean Σ(y/v)/Σ(1/v); right: 0). Draws panels without points
/// when section D did not run. Write failures are left in the stream's state.
void writeFunnelPlot(std::ostream& out, const RunResults& r);

}  // namespace sylvara
