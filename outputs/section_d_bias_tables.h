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

/// Section A's tests of publication bias (Egger's regression, Rosenberg's fail-safe number),
/// printed after section A's tables with --bias-tests.
void printSectionABias(Console& console, const EggerRegression& egger,
                       const FailSafeNumber& failSafe, bool boxRules);

/// Section D's tests of publication bias, after its tables.
void printSectionDBias(Console& console, const MultilevelBias& bias, bool boxRules);

/// Section D's leave-one-out refits: for species, studies and clades the ten that move the
/// overall mean most, and the ten largest Cook's distances (`effectNames` names each effect).
void printSectionDSensitivity(Console& console, const LeaveOneOut& refits,
                              const std::vector<std::string>& effectNames, bool boxRules);

/// Section D's JSON members of the refits, laid out for nesting depth `depth`: "leaveOneOut"
/// {"species": [...], "study": [...], "clade": [...]}, each row {"species" (or "study",
/// "clade"), "effects", "estimate", "sigma2phylogeny", "deltaEstimate", "deltaSigma2"}, and
/// "cooksDistance" (one per effect in file order, null where the refit failed).
std::vector<std::pair<std::string, std::string>> sectionDSensitivityJson(const LeaveOneOut& r,
                                                                         int depth);

/// Section D's JSON members of the bias tests at nesting `depth`: "egger" {slope, se, p},
/// "petpeese" {estimate, se, method, petP} and "timeLag" {slope, se, p} or null.
std::vector<std::pair<std::string, std::string>> sectionDBiasJson(const MultilevelBias& bias);

/// Section A's tests as one JSON object: {"egger": {intercept, slope, se, t, df, p},
/// "failSafe": {"number", "z", "p"}}.
std::string sectionABiasJson(const EggerRegression& egger, const FailSafeNumber& failSafe);

}  // namespace sylvara
