#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "meta/analysis_result.h"
#include "meta/rubin_rules.h"
#include "multilevel/multilevel_analysis.h"
#include "outputs/spill_file.h"
#include "zudoz_arav/model_comparison.h"

namespace sylvara {

/// What one tree of a sample gave, laid out as a run of that tree alone lays it out.
struct TreeOutcome {
  std::size_t tree = 0;                        // 1-based position in the tree file
  AnalysisResult phylogenetic;                 // section B
  ModelComparison comparison;                  // section C
  std::optional<MultilevelResult> multilevel;  // section D, with --multilevel
  // What reading the tree found that does not stop the run, as (error, action) notice texts.
  std::vector<std::pair<std::string, std::string>> notices;
};

/// One estimate of section B pooled over the trees by Rubin's rules.
struct RubinRow {
  std::string label;  // the group code; empty for all studies
  int count = 0;      // studies behind the estimate
  RubinPooled rubin;
};

/// One coefficient of section D pooled over the trees by Rubin's rules.
struct CoefficientRow {
  std::string name;   // "overall mean" or "group <label>"
  std::string group;  // the group's label; empty for the overall mean
  std::size_t effects = 0;
  RubinPooled rubin;
  // With --robust: the trees' robust figures pooled, on the robust df as complete-data df.
  std::optional<RubinPooled> robust = std::nullopt;
  RobustType robustType = RobustType::kCR1;
};

/// One scale coefficient γⱼ of section D's location-scale model pooled over the trees.
struct ScaleRow {
  std::string name;  // "intercept" or the scale column's
  RubinPooled rubin;
};

/// Section D's model of evolution over the trees: its parameter on the trees that identified
/// it, and the trees whose profile was flat (whose fit is Brownian motion's).
struct EvolutionSpread {
  EvolutionModel model = EvolutionModel::kBrownian;
  std::size_t identified = 0;
  std::optional<Spread> estimate;          // θ̂ over the identified trees; empty for none
  std::vector<std::size_t> notIdentified;  // their positions in the tree file, in file order
};

/// The spread over the trees of one figure.
struct SpreadRow {
  std::string label;  // the group code; empty for all studies
  Spread spread;
};

/// Section E's figures: section B's estimates pooled, its heterogeneity statistics and the
/// phylogenetic model's fit spread over the trees. Groups are in section A's order.
struct PooledSample {
  std::size_t trees = 0;
  RubinRow fixedAll;
  std::vector<RubinRow> fixedGroups;
  RubinRow randomAll;
  std::vector<RubinRow> randomGroups;
  Spread between;                 // Q_B
  Spread within;                  // Q_W
  std::vector<SpreadRow> groups;  // each group's Q
  Spread total;                   // Q_T
  Spread randomBetween;           // Q_B*
  Spread aicFixed;                // section C, phylogenetic row
  Spread aicRandom;
  Spread devianceFixed;
  Spread devianceRandom;
  // Section D, with --multilevel: its coefficients pooled (complete-data df k − p, k effects
  // and p coefficients), its variance components, AIC, −2 log-likelihood and Q_E spread.
  bool multilevel = false;
  Estimation method = Estimation::kReml;
  std::vector<CoefficientRow> coefficients;
  std::vector<SpreadRow> components;  // label: the level's name
  Spread multilevelAic;
  Spread multilevelDeviance;
  Spread multilevelQe;
  // With --evolution: its parameter over the trees.
  std::optional<EvolutionSpread> evolution;
  // With --scale-mods: γ pooled (complete-data df k − p − s, s the scale coefficients), and
  // the trees whose γ̂ diverged.
  std::vector<ScaleRow> scale;
  std::vector<std::size_t> scaleDiverged;
};

/// What decides a sample's figures besides the program version and the trees chosen: slices
/// pool only when they agree on all of it.
struct SampleFingerprint {
  std::string treeFile;  // SHA-256 of the whole tree file, every tree, not only those chosen
  std::string dataFile;  // SHA-256 of the whole effect-size file
  std::string options;   // the options that change figures, as a command line ("" for none)
};

/// How the trees were analysed; slices pooled together must agree on it.
struct SampleSettings {
  bool dense = false;
  bool multilevel = false;
  std::optional<SampleFingerprint> fingerprint;  // empty only in documents of older versions
};

/// Section E for the data outputs: the pooled figures and every tree's own, the latter kept
/// on disk as they were rendered, in file order.
struct SampleResults {
  PooledSample pooled;
  SampleSettings settings;
  std::shared_ptr<SpillFile> jsonEntries;  // one JSON object per tree (see sample_json.h)
  std::shared_ptr<SpillFile> csvRows;      // each tree's CSV rows
  // sylvara pool: the top-level members before "sectionE" of the slice of the first tree, as
  // (name, JSON text), to be written back as they stand.
  std::vector<std::pair<std::string, std::string>> leadingMembers;
};

}  // namespace sylvara
