#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "driver/study_table.h"
#include "multilevel/multilevel_analysis.h"
#include "tree_class/phylo_tree.h"

namespace sylvara {

/// What the command line asks of section D's fixed effects.
struct ModeratorRequest {
  std::vector<std::string> moderators;  // --mods: header columns, in the order given
  std::vector<std::string> factors;     // --factors: of those, the ones read as categorical
  std::string year;                     // --year: the column of the time-lag test, or empty
  bool dropMissing = false;             // --drop-missing
  std::vector<std::string> scale;       // --scale-mods: the observation variance's columns
  bool allSubsets = false;              // --all-subsets: every subset of the terms is fitted
  std::size_t maxTerms = 0;             // --max-terms: the most terms per model; 0: no bound
  bool any() const { return !moderators.empty() || !year.empty() || !scale.empty(); }
};

/// Section D's records with their moderators, and the tree they lie on.
struct ModeratedData {
  MultilevelData data;
  PhyloTree phylogeny;            // the tree as read, pruned of species left without records
  std::vector<double> year;       // per effect, the --year column's value (empty without it)
  std::size_t dropped = 0;        // records left out for a missing value
  std::vector<std::size_t> kept;  // per effect, its index among section D's records
};

/// Whether a moderator's field counts as missing: empty, or NA in any letter case.
bool missingModeratorValue(const std::string& text);

/// Checks the columns that --mods, --factors and --year name before anything is computed:
/// neither option may name a column twice, each must be a header column other than the ones
/// read for the analysis, a --factors column must also be in --mods or --scale-mods, a
/// --scale-mods column not in --factors must hold numbers only, a --mods column of numbers
/// may hold no value that is not one (80% of its values, or all but three, are numbers) unless
/// --factors names it, and --year's values must be numbers. Throws InputError naming
/// `dataFile` and every offending name, or the lines and values of the slips, at once.
void checkModeratorRequest(const StudyTable& table, const ModeratorRequest& request,
                           const std::string& dataFile);

/// `data` (section D's records of `table`, on `phylogeny`) with the moderators' design: every
/// named column, and beside them the group code as the categorical moderator "group" when the
/// records carry more than one code; with --scale-mods the scale design. A record missing a value
/// of a named column is an InputError listing the lines, or with dropMissing is left out (the tree
/// pruned of species that keep no record).
ModeratedData moderatedData(const PhyloTree& phylogeny, const StudyTable& table,
                            MultilevelData data, const ModeratorRequest& request,
                            const std::string& dataFile);

}  // namespace sylvara
