#include "driver/section_d.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/errors.h"
#include "base/quoted_text.h"
#include "driver/section_d_subsets.h"
#include "multilevel/evolution_fit.h"
#include "outputs/format/console.h"
#include "outputs/section_d_tables.h"
#include "phylogeny/tree_queries.h"

namespace sylvara {

namespace {

constexpr const char* kLastRecord = "Used the last record";

// The groups in the order the tables of sections A to C list them: by the first tip, in tip
// order, whose species' last record (the one those sections use) is of the group; then the
// groups that only earlier records of a species carry, by the first tip that has one.
std::vector<std::string> groupsInReportOrder(const std::vector<std::size_t>& tipOfRecord,
                                             const std::vector<std::string>& recordGroups,
                                             std::size_t tipCount) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> lastRecord(tipCount, kNone);
  std::vector<std::vector<std::size_t>> recordsOfTip(tipCount);
  for (std::size_t i = 0; i < tipOfRecord.size(); ++i) {
    lastRecord[tipOfRecord[i]] = i;
    recordsOfTip[tipOfRecord[i]].push_back(i);
  }
  std::vector<std::string> order;
  std::unordered_set<std::string> listed;
  const auto list = [&](const std::string& label) {
    if (listed.insert(label).second) {
      order.push_back(label);
    }
  };
  for (std::size_t tip = 0; tip < tipCount; ++tip) {
    if (lastRecord[tip] != kNone) {
      list(recordGroups[lastRecord[tip]]);
    }
  }
  for (std::size_t tip = 0; tip < tipCount; ++tip) {
    for (std::size_t i : recordsOfTip[tip]) {
      list(recordGroups[i]);
    }
  }
  return order;
}

// Per term of `design`, the label of a categorical term's reference level: the value of an
// effect whose indicators of the term are all 0 ("group" is the group code, the others a
// column of `table`); empty for a continuous term.
std::vector<std::string> referenceLevels(const ModeratorDesign& design, const MultilevelData& data,
                                         const StudyTable& table) {
  const std::size_t k = data.effects.size();
  std::vector<std::string> labels;
  for (const ModeratorTerm& term : design.terms) {
    std::string label;
    const auto column = std::find(table.otherColumns.begin(), table.otherColumns.end(), term.name);
    for (std::size_t i = 0; term.categorical && i < k && label.empty(); ++i) {
      bool reference = true;
      for (std::size_t j = term.first; j < term.first + term.count; ++j) {
        reference = reference && design.x[j * k + i] == 0.0;
      }
      if (!reference) {
        continue;
      }
      if (column != table.otherColumns.end()) {
        label = table.otherFields[column - table.otherColumns.begin()][data.records[i]];
      } else {
        label = data.groupLabels[data.group[i]];
      }
    }
    labels.push_back(label);
  }
  return labels;
}

// The robust clusters of the effects that section D takes, numbered again over those alone.
void attachRobustClusters(const StudyTable& table, MultilevelData& data) {
  if (table.robustCluster.empty()) {
    return;
  }
  std::unordered_map<std::size_t, std::size_t> renumbered;
  for (std::size_t r : data.records) {
    const std::size_t code = table.robustCluster[r];
    const auto found = renumbered.emplace(code, data.clusterNames.size());
    if (found.second) {
      data.clusterNames.push_back(table.robustClusterNames[code]);
    }
    data.cluster.push_back(found.first->second);
  }
  data.clusterColumn = table.robustClusterColumn;
}

}  // namespace

MultilevelData multilevelData(const PhyloTree& phylogeny, const StudyTable& table,
                              const std::string& dataFile,
                              const std::vector<std::string>& groupOrder) {
  const std::vector<std::string> tips = tipNames(phylogeny);
  std::unordered_map<std::string, std::size_t> tipOf;
  std::unordered_map<std::string, std::size_t> tipsNamed;
  for (std::size_t s = 0; s < tips.size(); ++s) {
    tipOf.emplace(tips[s], s);
    ++tipsNamed[tips[s]];
  }
  MultilevelData data;
  std::unordered_map<std::string, std::size_t> studyOf;
  std::vector<std::string> recordGroups;
  for (std::size_t r = 0; r < table.speciesNames.size(); ++r) {
    const std::string& species = table.speciesNames[r];
    const auto tip = tipOf.find(species);
    if (tip == tipOf.end()) {
      continue;  // reported when the records were attached
    }
    if (tipsNamed[species] > 1) {
      throw InputError(dataFile + " line " + std::to_string(table.lines[r]) + " (record " +
                       std::to_string(r + 1) + "): species " + quotedText(species) + " names " +
                       std::to_string(tipsNamed[species]) +
                       " tips of the tree, so section D would place its effects in several "
                       "places; give the tips distinct names");
    }
    data.records.push_back(r);
    data.effects.push_back(table.effectSizes[r]);
    data.structure.species.push_back(tip->second);
    data.structure.variances.push_back(table.variances[r]);
    if (table.studies) {
      const auto study = studyOf.emplace(table.studyCodes[r], studyOf.size()).first->second;
      data.structure.study.push_back(study);
    } else {
      data.structure.study.push_back(kNoStudy);
    }
    recordGroups.push_back(std::to_string(table.groupCodes[r]));
  }
  data.structure.studyCount = studyOf.size();
  data.structure.sampling = keptRows(table.sampling, data.records);
  data.groupLabels = groupsInReportOrder(data.structure.species, recordGroups, tips.size());
  const auto rank = [&](const std::string& label) {
    return std::find(groupOrder.begin(), groupOrder.end(), label) - groupOrder.begin();
  };
  std::stable_sort(data.groupLabels.begin(), data.groupLabels.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  std::unordered_map<std::string, std::size_t> groupOf;
  for (std::size_t g = 0; g < data.groupLabels.size(); ++g) {
    groupOf.emplace(data.groupLabels[g], g);
  }
  for (const std::string& label : recordGroups) {
    data.group.push_back(groupOf.at(label));
  }
  return data;
}

std::vector<std::string> groupOrder(const AnalysisResult& sectionA) {
  std::vector<std::string> order;
  for (const PooledRow& row : sectionA.fixedGroups) {
    order.push_back(row.label);
  }
  return order;
}

void rewordForSectionD(std::vector<std::pair<std::string, std::string>>& notices) {
  for (auto& notice : notices) {
    if (notice.second == kLastRecord) {
      notice.second = "Used the last record in sections A to C; section D uses them all";
    }
  }
}

void printSectionD(Console& console, const MultilevelResult& result, bool boxRules) {
  console.out() << "\n\n" << sectionDHeading(result.method) << '\n';
  console.printRule(80, boxRules);
  printMultilevelTables(console, result, boxRules);
  for (const std::string& notice : result.notices) {
    console.printNotice(notice, "Interval not shown");
  }
}

SectionDFit fitModeratedSectionD(const PhyloTree& phylogeny, const StudyTable& table,
                                 const std::string& dataFile, const MultilevelOptions& options,
                                 const ModeratorRequest& moderators,
                                 const std::vector<std::string>& groupOrder) {
  SectionDFit fit;
  MultilevelData data = multilevelData(phylogeny, table, dataFile, groupOrder);
  if (moderators.any()) {
    ModeratedData moderated =
        moderatedData(phylogeny, table, std::move(data), moderators, dataFile);
    fit.phylogeny = std::move(moderated.phylogeny);
    fit.data = std::move(moderated.data);
    fit.year = std::move(moderated.year);
    fit.dropped = moderated.dropped;
  } else {
    fit.phylogeny = phylogeny;
    fit.data = std::move(data);
  }
  attachRobustClusters(table, fit.data);
  if (moderators.allSubsets && fit.data.moderators) {
    checkSubsetCount(*fit.data.moderators, moderators.maxTerms, dataFile);
  }
  fit.result = multilevelMetaAnalysis(fit.phylogeny, fit.data, options);
  if (options.evolution.model != EvolutionModel::kBrownian) {
    EvolutionOutcome outcome =
        fitEvolution(fit.phylogeny, fit.data, options, options.evolution, fit.result);
    fit.result = std::move(outcome.result);
    fit.phylogeny = std::move(outcome.phylogeny);
  }
  return fit;
}

EvolutionRequest evolutionRequest(const std::string& model, bool lambdaAboveOne) {
  EvolutionRequest request;
  request.lambdaAboveOne = lambdaAboveOne;
  request.model = model == "lambda"  ? EvolutionModel::kLambda
                  : model == "kappa" ? EvolutionModel::kKappa
                  : model == "delta" ? EvolutionModel::kDelta
                  : model == "OU"    ? EvolutionModel::kOrnsteinUhlenbeck
                                     : EvolutionModel::kBrownian;
  return request;
}

std::vector<std::string> sectionDStudyNames(const MultilevelData& data, const StudyTable& table) {
  std::vector<std::string> names(data.structure.studyCount);
  for (std::size_t i = 0; i < data.effects.size(); ++i) {
    if (data.structure.study[i] != kNoStudy) {
      names[data.structure.study[i]] = table.studyCodes[data.records[i]];
    }
  }
  return names;
}

std::vector<std::string> sectionDEffectNames(const MultilevelData& data, const StudyTable& table) {
  std::vector<std::string> names;
  for (std::size_t r : data.records) {
    names.push_back(table.speciesNames[r] + ", line " + std::to_string(table.lines[r]));
  }
  return names;
}

SectionDPoints sectionDPoints(const SectionDFit& fit, const MultilevelOptions& options,
                              const StudyTable& table) {
  const MultilevelData& data = fit.data;
  const std::size_t k = data.effects.size();
  SectionDPoints points;
  points.effects = data.effects;
  points.variances = data.structure.variances;
  points.group = data.group;
  points.study = data.structure.study;
  if (data.moderators) {
    points.design = data.moderators;
    points.referenceLevels = referenceLevels(*data.moderators, data, table);
  }
  points.residuals.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    double fitted = 0.0;
    if (data.moderators) {
      for (std::size_t j = 0; j < data.moderators->columns(); ++j) {
        fitted += data.moderators->x[j * k + i] * fit.result.coefficients[j].estimate;
      }
    } else {
      fitted = fit.result.coefficients[data.group[i]].estimate;
    }
    points.residuals[i] = data.effects[i] - fitted;
  }
  if (data.moderators) {
    MultilevelData groups = data;
    groups.moderators.reset();
    MultilevelOptions quick = options;
    quick.intervals = false;
    quick.robust.reset();
    quick.phylogenyTest = false;
    quick.start = fit.result.sigma2;
    points.groupFit = multilevelMetaAnalysis(fit.phylogeny, groups, quick);
  } else {
    points.groupFit = fit.result;
  }
  return points;
}

}  // namespace sylvara
