#include "outputs/section_d_plot.h"

#include <cmath>

#include "stats/constants.h"

namespace sylvara {

SectionDPlot sectionDPlot(const MultilevelResult& r) {
  SectionDPlot plot;
  if (r.moderated) {
    return plot;  // slopes and contrasts are no pooled means to draw beside the groups
  }
  for (const MultilevelCoefficient& c : r.coefficients) {
    PooledRow row;
    row.label = c.group;
    row.count = static_cast<int>(c.effects);
    row.estimate.mean = c.estimate;
    const double lower = c.robust ? c.robust->lower : c.lower;
    const double upper = c.robust ? c.robust->upper : c.upper;
    const double half = (upper - lower) / (2.0 * kZ95);
    row.estimate.variance = std::isfinite(half) ? half * half : c.se * c.se;
    row.estimate.zSquared = c.z * c.z;
    row.zTest.q = row.estimate.zSquared;
    row.zTest.df = 1;
    row.zTest.p = c.p;
    if (c.group.empty()) {
      plot.all = row;
    } else {
      plot.groups.push_back(row);
    }
  }
  if (r.robust) {
    plot.intervalNote = std::string("Section D's 95% CIs are cluster-robust (") +
                        (r.robust->type == RobustType::kCR2 ? "CR2" : "CR1") + ", " +
                        std::to_string(r.robust->clusters) + " clusters of column " +
                        r.robust->clusterColumn + ")";
  }
  plot.predictionLower = r.predictionLower;
  plot.predictionUpper = r.predictionUpper;
  return plot;
}

}  // namespace sylvara
