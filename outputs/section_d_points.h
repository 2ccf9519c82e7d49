#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "meta/moderators.h"
#include "multilevel/multilevel_analysis.h"

namespace sylvara {

/// Section D's effects as the funnel and orchard plots draw them.
struct SectionDPoints {
  std::vector<double> effects;    // yᵢ, in file order
  std::vector<double> variances;  // vᵢ
  std::vector<double> residuals;  // yᵢ − xᵢ′β̂ of the fit (its moderators or group means)
  std::vector<std::size_t> group;  // per effect, an index into groupFit's coefficients
  std::vector<std::size_t> study;  // per effect, its study (kNoStudy without a study column)
  MultilevelResult groupFit;       // the fit of the group means (the overall mean with one)
  // With moderators, the design of section D's fit (whose β̂ and Cov(β̂) the run's
  // MultilevelResult holds) and, per term of it, the label of a categorical term's reference
  // level, the one coded by zeros (empty for a continuous term).
  std::optional<ModeratorDesign> design;
  std::vector<std::string> referenceLevels;
};

}  // namespace sylvara
