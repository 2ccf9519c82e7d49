#include "outputs/sample_plot.h"

#include <cmath>
#include <vector>

namespace sylvara {

namespace {

constexpr double kZ95 = 1.96;  // the quantile PooledRow's interval uses

PooledRow plotted(const RubinRow& row) {
  PooledRow p;
  p.label = row.label;
  p.count = row.count;
  p.estimate.mean = row.rubin.mean;
  const double half = row.rubin.upper - row.rubin.mean;
  p.estimate.variance = (half / kZ95) * (half / kZ95);
  p.estimate.zSquared = row.rubin.mean * row.rubin.mean / row.rubin.totalVariance;
  return p;
}

std::vector<PooledRow> plotted(const std::vector<RubinRow>& rows) {
  std::vector<PooledRow> out;
  out.reserve(rows.size());
  for (const RubinRow& row : rows) {
    out.push_back(plotted(row));
  }
  return out;
}

}  // namespace

MultilevelResult pooledMultilevelForPlot(const SampleResults& sample,
                                         const MultilevelResult& multilevel) {
  MultilevelResult result = multilevel;
  const std::vector<CoefficientRow>& pooled = sample.pooled.coefficients;
  for (std::size_t c = 0; c < result.coefficients.size() && c < pooled.size(); ++c) {
    MultilevelCoefficient& m = result.coefficients[c];
    const RubinPooled& r = pooled[c].rubin;
    m.estimate = r.mean;
    m.se = (r.upper - r.mean) / kZ95;
    m.lower = r.lower;
    m.upper = r.upper;
  }
  result.predictionLower.reset();
  result.predictionUpper.reset();
  return result;
}

AnalysisResult pooledForPlot(const SampleResults& sample, const AnalysisResult& phylogenetic) {
  AnalysisResult result = phylogenetic;
  result.fixedAll = plotted(sample.pooled.fixedAll);
  result.fixedGroups = plotted(sample.pooled.fixedGroups);
  result.randomAll = plotted(sample.pooled.randomAll);
  result.randomGroups = plotted(sample.pooled.randomGroups);
  return result;
}

}  // namespace sylvara
