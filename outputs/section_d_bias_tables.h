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

/// Section D's CSV rows of the bias tests and refits in the report's columns `header`: blocks
/// "egger", "timelag" (mean = slope, variance = SE², p), "petpeese" (group = PET or PEESE),
/// "moderator" (Q_M of one categorical moderator), "R2marginal" (in I2), "leave-species-out",
/// "leave-study-out", "leave-clade-out" (group = what was left out, k = effects left out,
/// mean, tau2 = σ²_phylogeny) and "cooks" (k = the effect's place in file order, Q = D).
void writeSectionDExtrasCsv(std::ostream& out, const MultilevelResult& fit,
                            const MultilevelBias* bias, const LeaveOneOut* refits,
                            const std::vector<std::string>& header);

/// Section A's CSV rows of the bias tests, section "A", model "fixed": block "egger" (`k`,
/// `mean` = slope, `variance` = SE², `df`, `p`) and "failsafe" (`k` = the fail-safe number,
/// `z2` = Z², `p`).
void writeSectionABiasCsv(std::ostream& out, const EggerRegression& egger,
                          const FailSafeNumber& failSafe, const std::vector<std::string>& header);

}  // namespace sylvara
