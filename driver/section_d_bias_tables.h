#pragma once

#include <string>
#include <utility>
#include <vector>

#include "meta/publication_bias.h"
#include "zudoz_arav/multilevel_bias.h"

namespace sylvara {

class Console;

/// Section A's tests of publication bias (Egger's regression, Rosenberg's fail-safe number),
/// printed after section A's tables with --bias-tests.
void printSectionABias(Console& console, const EggerRegression& egger,
                       const FailSafeNumber& failSafe, bool boxRules);

/// Section D's tests of publication bias, after its tables.
void printSectionDBias(Console& console, const MultilevelBias& bias, bool boxRules);

/// Section D's JSON members of the bias tests at nesting `depth`: "egger" {slope, se, p},
/// "petpeese" {estimate, se, method, petP} and "timeLag" {slope, se, p} or null.
std::vector<std::pair<std::string, std::string>> sectionDBiasJson(const MultilevelBias& bias);

/// Section A's tests as one JSON object: {"egger": {intercept, slope, se, t, df, p},
/// "failSafe": {"number", "z", "p"}}.
std::string sectionABiasJson(const EggerRegression& egger, const FailSafeNumber& failSafe);

}  // namespace sylvara
