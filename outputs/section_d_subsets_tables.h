#pragma once

#include "multilevel/all_subsets.h"

namespace sylvara {

class Console;

/// Section D's models of every subset of its moderators, after its other tables: the best
/// kShownSubsetModels by AICc (a line says how many more the JSON and CSV outputs hold), then
/// each term's summed weight and averaged coefficients.
void printSectionDAllSubsets(Console& console, const AllSubsets& subsets, bool boxRules);

/// How many models the console lists.
inline constexpr std::size_t kShownSubsetModels = 32;

}  // namespace sylvara
