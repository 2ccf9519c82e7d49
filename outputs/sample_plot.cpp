#include "outputs/sample_plot.h"

#include <cmath>
#include <limits>
#include <vector>

namespace sylvara {

namespace {

constexpr double kZ95 = 1.96;  // the quantile PooledRow's interval uses
constexpr double kLeastDf = 1.0;

// Half the t interval, or NaN where it has no meaning: below one df (the trees disagreeing far
// more than any tree is uncertain, FMI ≈ 1) t(0.975; ν) grows without bound, so that even a
// finite bound says nothing.
double halfWidth(const RubinPooled& r) {
  if (!(r.df >= kLeastDf) || !std::isfinite(r.lower) || !std::isfinite(r.upper)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return r.upper - r.mean;
}

PooledRow plotted(const RubinRow& row) {
  PooledRow p;
  p.label = row.label;
  p.count = row.count;
  p.estimate.mean = row.rubin.mean;
  const double half = halfWidth(row.rubin);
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
    m.se = halfWidth(r) / kZ95;
    m.lower = m.estimate - kZ95 * m.se;
    m.upper = m.estimate + kZ95 * m.se;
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
