#include "outputs/section_d_plot.h"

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
    row.estimate.variance = c.se * c.se;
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
  plot.predictionLower = r.predictionLower;
  plot.predictionUpper = r.predictionUpper;
  return plot;
}

}  // namespace sylvara
