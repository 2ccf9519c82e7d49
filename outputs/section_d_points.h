#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "multilevel/multilevel_analysis.h"

namespace sylvara {

/// Section D's effects as the funnel and orchard plots draw them.
struct SectionDPoints {
  std::vector<double> effects;    // yᵢ, in file order
  std::vector<double> variances;  // vᵢ
  std::vector<double> residuals;  // yᵢ − xᵢ′β̂ of the fit (its moderators or group means)
  std::vector<std::size_t> group;  // per effect, an index into groupFit's coefficients
  MultilevelResult groupFit;       // the fit of the group means (the overall mean with one)
};

}  // namespace sylvara
