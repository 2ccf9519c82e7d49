#pragma once

#include <ostream>

#include "outputs/run_results.h"

namespace sylvara {

/// Draws a forest plot of `r` as one self-contained SVG document: a row per study, grouped by
/// group code in order of first appearance (effect size, 95% interval ±1.96√v, square of area
/// proportional to the weight 1/v), then per group and for all studies the fixed- and
/// random-effects pooled estimates of sections A and B as diamonds in four styles, a line at
/// zero, an axis and a legend; a pooled estimate without a finite interval is a point, with a
/// note. Rows shrink to the height of a readable name and no further, so every study is named
/// and many studies make a taller figure. Write failures are left in the stream's state.
void writeForestPlot(std::ostream& out, const RunResults& r);

}  // namespace sylvara
