#include "driver/sample_collector.h"

#include <memory>

#include "base/errors.h"
#include "outputs/sample_csv.h"
#include "outputs/sample_json.h"

namespace sylvara {

namespace {

[[noreturn]] void refuse(std::size_t tree, const std::string& what) {
  throw InputError("tree " + std::to_string(tree) + ": " + what);
}

}  // namespace

SampleCollector::SampleCollector(const AnalysisResult& sectionA, SampleSettings settings, bool json,
                                 bool csv)
    : settings_(settings) {
  for (const PooledRow& row : sectionA.fixedGroups) {
    index_.emplace(row.label, labels_.size());
    labels_.push_back(row.label);
    counts_.push_back(row.count);
  }
  studies_ = sectionA.fixedAll.count;
  const std::size_t groups = labels_.size();
  estimates_.resize(2 * groups + 2);
  variances_.resize(2 * groups + 2);
  statistics_.resize(groups + 8);
  if (json) {
    results_.jsonEntries = std::make_shared<SpillFile>();
  }
  if (csv) {
    results_.csvRows = std::make_shared<SpillFile>();
  }
}

std::size_t SampleCollector::groupIndex(const std::string& label, std::size_t tree) const {
  const auto found = index_.find(label);
  if (found == index_.end()) {
    refuse(tree, "section B has a group " + label + " that section A does not have");
  }
  return found->second;
}

void SampleCollector::check(const TreeOutcome& outcome) const {
  const AnalysisResult& b = outcome.phylogenetic;
  const std::size_t tree = outcome.tree;
  const std::size_t groups = labels_.size();
  if (b.fixedAll.count != studies_ || b.randomAll.count != studies_ ||
      b.fixedGroups.size() != groups || b.randomGroups.size() != groups ||
      b.groups.size() != groups) {
    refuse(tree, "section B does not have the studies and groups of section A");
  }
  auto checkGroups = [&](const auto& rows, const char* what) {
    std::vector<bool> seen(groups, false);
    for (const auto& row : rows) {
      const std::size_t j = groupIndex(row.label, tree);
      if (seen[j] || row.count != counts_[j]) {
        refuse(tree, std::string(what) + " of group " + row.label +
                         " does not have the studies of section A's group");
      }
      seen[j] = true;
    }
  };
  checkGroups(b.fixedGroups, "the fixed-effects estimate");
  checkGroups(b.randomGroups, "the random-effects estimate");
  checkGroups(b.groups, "the heterogeneity test");
}

void SampleCollector::addRows(const PooledRow& all, const std::vector<PooledRow>& groups,
                              std::size_t base) {
  estimates_[base].push_back(all.estimate.mean);
  variances_[base].push_back(all.estimate.variance);
  for (const PooledRow& row : groups) {
    const std::size_t j = index_.at(row.label);
    estimates_[base + 1 + j].push_back(row.estimate.mean);
    variances_[base + 1 + j].push_back(row.estimate.variance);
  }
}

// Every tree of one data set fits the same coefficients and levels; a file read back may not.
void SampleCollector::checkMultilevel(const TreeOutcome& outcome) {
  if (!settings_.multilevel) {
    if (outcome.multilevel) {
      refuse(outcome.tree, "section D is there, but the trees were analysed without it");
    }
    return;
  }
  if (!outcome.multilevel) {
    refuse(outcome.tree, "section D is missing");
  }
  const MultilevelResult& d = *outcome.multilevel;
  if (!multilevelLayout_) {
    multilevelLayout_ = d;
    coefficientEstimates_.resize(d.coefficients.size());
    coefficientVariances_.resize(d.coefficients.size());
    // The coefficients' robust figures, which a document read back holds as well.
    if (!d.coefficients.empty() && d.coefficients.front().robust) {
      robustVariances_.resize(d.coefficients.size());
      for (const MultilevelCoefficient& c : d.coefficients) {
        robustDf_.push_back(c.robust ? c.robust->df : 0.0);
      }
    }
    multilevelStatistics_.resize(d.components.size() + 3);
    if (d.scale) {
      scaleEstimates_.resize(d.scale->coefficients.size());
      scaleVariances_.resize(d.scale->coefficients.size());
    }
    return;
  }
  const MultilevelResult& first = *multilevelLayout_;
  bool same = d.method == first.method && d.effects == first.effects &&
              d.coefficients.size() == first.coefficients.size() &&
              d.components.size() == first.components.size();
  for (std::size_t c = 0; same && c < d.coefficients.size(); ++c) {
    same = d.coefficients[c].name == first.coefficients[c].name &&
           d.coefficients[c].effects == first.coefficients[c].effects &&
           d.coefficients[c].robust.has_value() == first.coefficients[c].robust.has_value() &&
           (!d.coefficients[c].robust ||
            d.coefficients[c].robust->type == first.coefficients[c].robust->type);
  }
  for (std::size_t c = 0; same && c < d.components.size(); ++c) {
    same = d.components[c].name == first.components[c].name;
  }
  same = same && d.evolution.has_value() == first.evolution.has_value() &&
         (!d.evolution || d.evolution->model == first.evolution->model) &&
         d.scale.has_value() == first.scale.has_value() &&
         (!d.scale || d.scale->coefficients.size() == first.scale->coefficients.size());
  for (std::size_t c = 0; same && d.scale && c < d.scale->coefficients.size(); ++c) {
    same = d.scale->coefficients[c].name == first.scale->coefficients[c].name;
  }
  if (!same) {
    refuse(outcome.tree,
           "section D does not have the method, coefficients, levels, robust figures, model of "
           "evolution and scale coefficients of the first tree's");
  }
}

void SampleCollector::addMultilevel(const MultilevelResult& d, std::size_t tree) {
  for (std::size_t c = 0; c < d.coefficients.size(); ++c) {
    coefficientEstimates_[c].push_back(d.coefficients[c].estimate);
    coefficientVariances_[c].push_back(d.coefficients[c].se * d.coefficients[c].se);
    if (!robustVariances_.empty()) {
      const double se = d.coefficients[c].robust->se;
      robustVariances_[c].push_back(se * se);
    }
  }
  for (std::size_t c = 0; c < d.components.size(); ++c) {
    multilevelStatistics_[c].push_back(d.components[c].sigma2);
  }
  const std::size_t fit = d.components.size();
  multilevelStatistics_[fit].push_back(d.aic);
  multilevelStatistics_[fit + 1].push_back(d.deviance);
  multilevelStatistics_[fit + 2].push_back(d.qe);
  // A flat profile leaves θ undetermined on that tree: no value to pool, only its position.
  if (d.evolution) {
    if (d.evolution->identified && d.evolution->estimate) {
      evolutionEstimates_.push_back(*d.evolution->estimate);
    } else {
      notIdentified_.push_back(tree);
    }
  }
  if (d.scale) {
    for (std::size_t c = 0; c < d.scale->coefficients.size(); ++c) {
      const ScaleCoefficient& g = d.scale->coefficients[c];
      scaleEstimates_[c].push_back(g.estimate);
      scaleVariances_[c].push_back(g.se * g.se);
    }
    if (d.scale->diverged) {
      scaleDiverged_.push_back(tree);
    }
  }
}

void SampleCollector::add(const TreeOutcome& outcome) {
  check(outcome);
  checkMultilevel(outcome);
  const AnalysisResult& b = outcome.phylogenetic;
  const std::size_t groups = labels_.size();
  addRows(b.fixedAll, b.fixedGroups, 0);
  addRows(b.randomAll, b.randomGroups, groups + 1);
  statistics_[0].push_back(b.between.q);
  statistics_[1].push_back(b.within.q);
  for (const GroupHeterogeneity& g : b.groups) {
    statistics_[2 + index_.at(g.label)].push_back(g.test.q);
  }
  statistics_[groups + 2].push_back(b.total);
  statistics_[groups + 3].push_back(b.betweenRandom.q);
  const ModelFit& fit = outcome.comparison.phylogenetic;
  statistics_[groups + 4].push_back(fit.aicFixed);
  statistics_[groups + 5].push_back(fit.aicRandom);
  statistics_[groups + 6].push_back(fit.devianceFixed);
  statistics_[groups + 7].push_back(fit.devianceRandom);
  if (outcome.multilevel && settings_.multilevel) {
    addMultilevel(*outcome.multilevel, outcome.tree);
  }
  if (results_.jsonEntries) {
    results_.jsonEntries->append(renderTreeEntry(outcome));
  }
  if (results_.csvRows) {
    results_.csvRows->append(renderTreeRows(outcome));
  }
  ++trees_;
}

void SampleCollector::finishMultilevelModels(PooledSample& p) const {
  const MultilevelResult& d = *multilevelLayout_;
  p.evolution.reset();
  p.scale.clear();
  if (d.evolution) {
    EvolutionSpread e;
    e.model = d.evolution->model;
    e.identified = evolutionEstimates_.size();
    if (!evolutionEstimates_.empty()) {
      e.estimate = spreadOf(evolutionEstimates_);
    }
    e.notIdentified = notIdentified_;
    p.evolution = e;
  }
  if (d.scale) {
    // Every parameter of the fit, the location's and the scale's, takes a degree of freedom
    // from the k effects, as the coefficients' k − p does.
    const double completeDf = static_cast<double>(d.effects) -
                              static_cast<double>(d.coefficients.size()) -
                              static_cast<double>(d.scale->coefficients.size());
    for (std::size_t c = 0; c < d.scale->coefficients.size(); ++c) {
      p.scale.push_back({d.scale->coefficients[c].name,
                         poolByRubin(scaleEstimates_[c], scaleVariances_[c], completeDf)});
    }
  }
  p.scaleDiverged = scaleDiverged_;
}

SampleResults SampleCollector::finish() {
  const std::size_t groups = labels_.size();
  PooledSample& p = results_.pooled;
  p.trees = trees_;
  auto rubin = [&](std::size_t row, const std::string& label, int count) {
    return RubinRow{label, count,
                    poolByRubin(estimates_[row], variances_[row], static_cast<double>(count - 1))};
  };
  p.fixedAll = rubin(0, "", studies_);
  p.randomAll = rubin(groups + 1, "", studies_);
  p.fixedGroups.clear();
  p.randomGroups.clear();
  p.groups.clear();
  for (std::size_t j = 0; j < groups; ++j) {
    p.fixedGroups.push_back(rubin(1 + j, labels_[j], counts_[j]));
    p.randomGroups.push_back(rubin(groups + 2 + j, labels_[j], counts_[j]));
    p.groups.push_back({labels_[j], spreadOf(statistics_[2 + j])});
  }
  p.between = spreadOf(statistics_[0]);
  p.within = spreadOf(statistics_[1]);
  p.total = spreadOf(statistics_[groups + 2]);
  p.randomBetween = spreadOf(statistics_[groups + 3]);
  p.aicFixed = spreadOf(statistics_[groups + 4]);
  p.aicRandom = spreadOf(statistics_[groups + 5]);
  p.devianceFixed = spreadOf(statistics_[groups + 6]);
  p.devianceRandom = spreadOf(statistics_[groups + 7]);
  p.multilevel = multilevelLayout_.has_value();
  p.coefficients.clear();
  p.components.clear();
  if (multilevelLayout_) {
    const MultilevelResult& d = *multilevelLayout_;
    p.method = d.method;
    const double completeDf =
        static_cast<double>(d.effects) - static_cast<double>(d.coefficients.size());
    for (std::size_t c = 0; c < d.coefficients.size(); ++c) {
      const MultilevelCoefficient& m = d.coefficients[c];
      CoefficientRow row{
          m.name, m.group, m.effects,
          poolByRubin(coefficientEstimates_[c], coefficientVariances_[c], completeDf)};
      // The robust df is the complete-data df of each tree's robust analysis: CR1's c − p is
      // every tree's, and CR2 fits no phylogeny level, so every tree gives the same fit.
      if (!robustVariances_.empty()) {
        row.robust = poolByRubin(coefficientEstimates_[c], robustVariances_[c], robustDf_[c]);
        row.robustType = m.robust->type;
      }
      p.coefficients.push_back(row);
    }
    for (std::size_t c = 0; c < d.components.size(); ++c) {
      p.components.push_back({d.components[c].name, spreadOf(multilevelStatistics_[c])});
    }
    const std::size_t fit = d.components.size();
    p.multilevelAic = spreadOf(multilevelStatistics_[fit]);
    p.multilevelDeviance = spreadOf(multilevelStatistics_[fit + 1]);
    p.multilevelQe = spreadOf(multilevelStatistics_[fit + 2]);
    finishMultilevelModels(p);
  }
  results_.settings = settings_;
  return results_;
}

}  // namespace sylvara
