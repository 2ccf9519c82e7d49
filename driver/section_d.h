#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/section_d_moderators.h"
#include "driver/study_table.h"
#include "tree_class/phylo_tree.h"
#include "zudoz_arav/leave_one_out.h"
#include "zudoz_arav/multilevel_analysis.h"
#include "zudoz_arav/multilevel_bias.h"

namespace sylvara {

class Console;

/// Section D's data: every record of `table` whose species is a tip of `phylogeny`, in file
/// order, with its study (when the table has a study column) and group. Throws InputError
/// naming `dataFile` when a species of some record names more than one tip, so that its effects
/// would lie in two places of the tree.
MultilevelData multilevelData(const PhyloTree& phylogeny, const StudyTable& table,
                              const std::string& dataFile);

/// The attach notices as section D's run words them: the repeated-species notice says that
/// sections A to C use the last record and section D all of them.
void rewordForSectionD(std::vector<std::pair<std::string, std::string>>& notices);

/// What section D computes beside the fit, and where it is kept.
struct SectionDExtras {
  bool biasTests = false;          // --bias-tests
  bool sensitivity = false;        // --sensitivity: leave-one-out refits, Cook's distance
  LeaveOneOutRequest leaveOneOut;  // what --sensitivity leaves out
  std::optional<MultilevelBias> bias;
  std::optional<LeaveOneOut> refits;
};

/// Section D from end to end: data (with the moderators asked for), fit, heading and tables on the
/// console, and the notices of intervals that could not be computed; with `bias`, the tests of
/// publication bias, stored there. `phylogeny` is the tree as read (no tips stretched). Throws as
/// multilevelData and multilevelMetaAnalysis do.
MultilevelResult runSectionD(Console& console, const PhyloTree& phylogeny, const StudyTable& table,
                             const std::string& dataFile, const MultilevelOptions& options,
                             const ModeratorRequest& moderators, bool boxRules,
                             SectionDExtras* extras = nullptr);

}  // namespace sylvara
