#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "meta/analysis_result.h"
#include "outputs/sample_results.h"

namespace sylvara {

/// Gathers the outcomes of the trees of a sample, in file order, and pools them into section E.
/// Memory: a few numbers per tree and group; each tree's full figures go to temporary files.
class SampleCollector {
 public:
  /// `sectionA` gives the groups, their order and sizes. With `json` or `csv` every tree's
  /// figures are also rendered for that file as the tree comes in.
  SampleCollector(const AnalysisResult& sectionA, SampleSettings settings, bool json, bool csv);

  /// Adds the next tree in file order. Throws InputError ("tree N: ...") when its groups or
  /// study counts are not section A's (a tree of the same data always has them; a file read
  /// back may not).
  void add(const TreeOutcome& outcome);

  /// Trees added so far.
  std::size_t trees() const { return trees_; }

  /// Section E over the trees added (at least one): every estimate of section B by Rubin's
  /// rules with ν_com = n − 1 for an estimate from n studies, every heterogeneity Q and the
  /// phylogenetic model's AIC and −2 log-likelihood by their spread; section D's coefficients
  /// and scale coefficients by Rubin's rules, its model of evolution's parameter by its
  /// spread over the trees that identified it.
  SampleResults finish();

 private:
  std::size_t groupIndex(const std::string& label, std::size_t tree) const;
  void check(const TreeOutcome& outcome) const;
  void checkMultilevel(const TreeOutcome& outcome);
  void addMultilevel(const MultilevelResult& d, std::size_t tree);
  void finishMultilevelModels(PooledSample& p) const;
  void addRows(const PooledRow& all, const std::vector<PooledRow>& groups, std::size_t base);

  std::vector<std::string> labels_;
  std::vector<int> counts_;
  int studies_ = 0;
  std::unordered_map<std::string, std::size_t> index_;
  SampleSettings settings_;
  SampleResults results_;
  std::size_t trees_ = 0;
  // Row r of the pooled estimates: 0 fixed all, 1..G fixed groups, G + 1 random all,
  // G + 2..2G + 1 random groups; each holds one value per tree.
  std::vector<std::vector<double>> estimates_;
  std::vector<std::vector<double>> variances_;
  // Item i of the spreads: Q_B, Q_W, the groups' Q, Q_T, Q_B*, AIC fixed and random, −2 log L
  // fixed and random.
  std::vector<std::vector<double>> statistics_;
  // Section D: its layout from the first tree, then per coefficient and per level one value a
  // tree; the last three items of multilevelStatistics_ are AIC, −2 log L and Q_E.
  std::optional<MultilevelResult> multilevelLayout_;
  std::vector<std::vector<double>> coefficientEstimates_;
  std::vector<std::vector<double>> coefficientVariances_;
  // With robust figures on the first tree: each tree's robust variances and df per coefficient.
  std::vector<std::vector<double>> robustVariances_;
  std::vector<double> robustDf_;
  std::vector<std::vector<double>> multilevelStatistics_;
  // With a model of evolution: θ̂ of each tree that identified it, and those that did not.
  std::vector<double> evolutionEstimates_;
  std::vector<std::size_t> notIdentified_;
  // With a location-scale model: per γⱼ one estimate and squared SE a tree.
  std::vector<std::vector<double>> scaleEstimates_;
  std::vector<std::vector<double>> scaleVariances_;
  std::vector<std::size_t> scaleDiverged_;
};

}  // namespace sylvara
