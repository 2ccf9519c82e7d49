#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "meta/analysis_result.h"
#include "meta/publication_bias.h"
#include "multilevel/all_subsets.h"
#include "multilevel/leave_one_out.h"
#include "multilevel/multilevel_analysis.h"
#include "multilevel/multilevel_bias.h"
#include "outputs/section_d_points.h"
#include "zudoz_arav/model_comparison.h"

namespace sylvara {

struct SampleResults;

/// The phylogeny summary lines.
struct TreeSummary {
  int tips = 0;
  bool ultrametric = false;
  int polytomies = 0;
};

/// One study as analysed, in tip order.
struct StudyRow {
  std::string species;
  double effectSize = 0.0;
  double variance = 0.0;
  std::string group;  // group code as decimal text
};

/// Everything a run computed, for the console report and the data outputs.
struct RunResults {
  std::string version;   // e.g. "1.3"
  std::string treeFile;  // as given by the user
  std::string dataFile;
  std::string plotTitle;  // --title: the plots' title; empty for one naming the data file
  TreeSummary tree;
  std::vector<StudyRow> studies;
  AnalysisResult traditional;                  // section A
  AnalysisResult phylogenetic;                 // section B
  ModelComparison comparison;                  // section C
  std::optional<MultilevelResult> multilevel;  // section D, with --multilevel
  // With --bias-tests: section A's and section D's tests of publication bias.
  std::optional<EggerRegression> sectionAEgger;
  std::optional<FailSafeNumber> sectionAFailSafe;
  std::optional<MultilevelBias> multilevelBias;
  std::optional<LeaveOneOut> leaveOneOut;          // section D's refits, with --sensitivity
  std::optional<AllSubsets> allSubsets;            // section D's subset models, --all-subsets
  std::optional<SectionDPoints> multilevelPoints;  // section D's effects, for its plots
  std::shared_ptr<const SampleResults> sample;     // section E of a run over several trees
};

}  // namespace sylvara
