#pragma once

#include <string>
#include <utility>
#include <vector>

#include "driver/study_table.h"
#include "tree_class/phylo_tree.h"
#include "zudoz_arav/multilevel_analysis.h"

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

/// Section D's data and fit: multilevelData, then multilevelMetaAnalysis on `phylogeny`, the
/// tree as read (no tips stretched). Throws as they do.
MultilevelResult fitSectionD(const PhyloTree& phylogeny, const StudyTable& table,
                             const std::string& dataFile, const MultilevelOptions& options);

/// Section D's heading and tables on the console, and a notice for each interval that could not
/// be computed.
void printSectionD(Console& console, const MultilevelResult& result, bool boxRules);

}  // namespace sylvara
