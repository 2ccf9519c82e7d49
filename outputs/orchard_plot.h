#pragma once

#include <ostream>

#include "outputs/run_results.h"

namespace sylvara {

/// Draws section D's orchard plot (Nakagawa et al. 2021, Res. Synth. Methods 12: 4-12) as one
/// SVG document: a row per group (one for the overall mean without groups), each effect as a
/// point jittered within its row with an area proportional to its precision 1/√vᵢ, and the
/// group's mean from the multilevel model as a circle with its 95% confidence interval (thick)
/// and prediction interval μ̂ ± 1.96√(SE² + Σσ²) (thin). Write failures stay in the stream.
void writeOrchardPlot(std::ostream& out, const RunResults& r);

}  // namespace sylvara
