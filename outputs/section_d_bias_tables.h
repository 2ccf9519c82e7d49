#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "meta/publication_bias.h"
#include "multilevel/leave_one_out.h"
#include "multilevel/multilevel_analysis.h"
#include "multilevel/multilevel_bias.h"

namespace sylvara {

class Console;

/// Section A's tests of publication bias (Egger's regression unless null, Rosenberg's fail-safe
/// number), printed after section A's tables with --bias-tests.
void printSectionABias(Console& console, const EggerRegression* egger,
                       const FailSafeNumber& failSafe, bool boxRules);

/// Section D's tests of publication bias, after its tables.
void printSectionDBias(Console& console, const MultilevelBias& bias, bool boxRules);

/// Section D's leave-one-out refits: for species, studies and clades the ten that move the
/// overall mean most, and the ten largest Cook's distances (`effectNames` names each effect).
void printSectionDSensitivity(Console& console, const LeaveOneOut& refits,
                              const std::vector<std::string>& effectNames, bool boxRules);

}  // namespace sylvara
