#include "meta/traditional_analysis.h"

#include <cassert>

#include "meta/covariance_source.h"
#include "meta/group_design.h"
#include "meta/linear_algebra.h"
#include "meta/meta_analysis.h"

namespace sylvara {

AnalysisResult traditionalMetaAnalysis(const NEWMAT::ColumnVector& y, const NEWMAT::ColumnVector& v,
                                       const std::vector<std::string>& codes,
                                       const std::vector<std::string>& names) {
  assert(rowCount(y) == codes.size() && rowCount(v) == codes.size() && "parallel inputs");
  const std::vector<double> effects = toVector(y);
  const std::vector<double> variances = toVector(v);
  const GroupDesign design = makeGroupDesign(codes);
  DiagonalCovariance source(variances, names, "section A");
  return runAnalysis(source, effects, variances, design);
}

}  // namespace sylvara
