#pragma once

#include <string>
#include <utility>
#include <vector>

#include "driver/section_d_moderators.h"
#include "driver/study_table.h"
#include "meta/analysis_result.h"
#include "multilevel/multilevel_analysis.h"
#include "outputs/section_d_points.h"
#include "tree_class/phylo_tree.h"

namespace sylvara {

class Console;

/// Section D's data: every record of `table` whose species is a tip of `phylogeny`, in file
/// order, with its study (when the table has a study column) and group. Throws InputError
/// naming `dataFile` when a species of some record names more than one tip, so that its effects
/// would lie in two places of the tree.
MultilevelData multilevelData(const PhyloTree& phylogeny, const StudyTable& table,
                              const std::string& dataFile,
                              const std::vector<std::string>& groupOrder = {});

/// The group labels of section A's tables in their order, which section D's groups follow so
/// that every section, and every tree of a sample, lists them alike.
std::vector<std::string> groupOrder(const AnalysisResult& sectionA);

/// The attach notices as section D's run words them: the repeated-species notice says that
/// sections A to C use the last record and section D all of them.
void rewordForSectionD(std::vector<std::pair<std::string, std::string>>& notices);

/// Section D's heading and tables on the console, and a notice for each interval that could not
/// be computed.
void printSectionD(Console& console, const MultilevelResult& result, bool boxRules);

/// Section D fitted with the moderators asked for, and what the bias tests and refits need.
struct SectionDFit {
  MultilevelResult result;
  PhyloTree phylogeny;       // the tree of the fit: as read, less species whose records dropped
  MultilevelData data;       // the records fitted, with their moderators
  std::vector<double> year;  // per effect, the --year column's value (empty without it)
  std::size_t dropped = 0;   // records left out for a missing moderator value
};

/// Section D's data and fit on `phylogeny`, the tree as read (no tips stretched): the records
/// of `table` with the design `moderators` asks for (moderatedData), on the tree pruned of
/// species left without records. With a model of evolution in options.evolution, the fit at
/// its θ̂ (fitEvolution), whose transformed tree becomes the fit's phylogeny, so that refits
/// hold θ. Throws as moderatedData and multilevelMetaAnalysis do, and as checkSubsetCount does
/// with moderators.allSubsets, before fitting.
SectionDFit fitModeratedSectionD(const PhyloTree& phylogeny, const StudyTable& table,
                                 const std::string& dataFile, const MultilevelOptions& options,
                                 const ModeratorRequest& moderators,
                                 const std::vector<std::string>& groupOrder = {});

/// The request of --evolution's `model` (empty or "BM" for Brownian motion, "lambda", "kappa",
/// "delta", "OU", as the options checked it) with --lambda-above-one.
EvolutionRequest evolutionRequest(const std::string& model, bool lambdaAboveOne);

/// The study codes of `data`'s studies, by study index.
std::vector<std::string> sectionDStudyNames(const MultilevelData& data, const StudyTable& table);

/// "species, line N" for each of `data`'s effects.
std::vector<std::string> sectionDEffectNames(const MultilevelData& data, const StudyTable& table);

/// The plots' figures of a fit of `table`'s records: each effect, its residual from the fit's
/// fixed effects, the group means (refitted without the moderators when the fit has them) and
/// the moderators' design with its reference levels. Throws as multilevelMetaAnalysis does.
SectionDPoints sectionDPoints(const SectionDFit& fit, const MultilevelOptions& options,
                              const StudyTable& table);

}  // namespace sylvara
