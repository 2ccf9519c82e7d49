#include "multilevel/all_subsets.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "base/errors.h"
#include "multilevel/parallel_for.h"

namespace sylvara {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The design of `full` with the intercept and the columns of `terms` alone.
ModeratorDesign restrictedDesign(const ModeratorDesign& full,
                                 const std::vector<std::size_t>& terms) {
  const std::size_t k = full.rows;
  ModeratorDesign design;
  design.rows = k;
  design.names.push_back(full.names.front());
  design.x.assign(full.x.begin(), full.x.begin() + static_cast<std::ptrdiff_t>(k));
  for (std::size_t t : terms) {
    ModeratorTerm term = full.terms[t];
    term.first = design.names.size();
    for (std::size_t j = full.terms[t].first; j < full.terms[t].first + term.count; ++j) {
      design.names.push_back(full.names[j]);
      design.x.insert(design.x.end(), full.x.begin() + static_cast<std::ptrdiff_t>(j * k),
                      full.x.begin() + static_cast<std::ptrdiff_t>((j + 1) * k));
    }
    design.terms.push_back(std::move(term));
  }
  return design;
}

// The full design's columns of the model with `terms`, in the order of its coefficients.
std::vector<std::size_t> modelColumns(const ModeratorDesign& full,
                                      const std::vector<std::size_t>& terms) {
  std::vector<std::size_t> columns{0};
  for (std::size_t t : terms) {
    for (std::size_t j = 0; j < full.terms[t].count; ++j) {
      columns.push_back(full.terms[t].first + j);
    }
  }
  return columns;
}

// The fit of one subset, or nothing when it converges from neither start.
std::optional<MultilevelResult> fitSubset(const PhyloTree& phylogeny, MultilevelData data,
                                          const std::vector<std::size_t>& terms,
                                          const MultilevelOptions& options) {
  data.moderators = restrictedDesign(*data.moderators, terms);
  try {
    try {
      return multilevelMetaAnalysis(phylogeny, data, options);
    } catch (const NumericalError&) {
      // A search from the full fit's variances can stall where one from the data does not.
      MultilevelOptions cold = options;
      cold.start.clear();
      return multilevelMetaAnalysis(phylogeny, data, cold);
    }
  } catch (const NumericalError&) {
    return std::nullopt;
  }
}

// "intercept only", or the terms' names joined by " + ".
std::string modelName(const std::vector<std::string>& termNames,
                      const std::vector<std::size_t>& terms) {
  if (terms.empty()) {
    return "intercept only";
  }
  std::string name;
  for (std::size_t t : terms) {
    name += (name.empty() ? "" : " + ") + termNames[t];
  }
  return name;
}

// Each term's coefficients averaged over the fitted models that hold it; the intercept first.
std::vector<AveragedTerm> averagedTerms(const ModeratorDesign& design,
                                        const std::vector<SubsetModel>& models) {
  std::vector<AveragedTerm> terms;
  const auto average = [&](const std::string& name, std::size_t first, std::size_t count) {
    AveragedTerm term;
    term.name = name;
    for (std::size_t j = first; j < first + count; ++j) {
      std::vector<CandidateEstimate> holding;
      for (const SubsetModel& m : models) {
        if (m.fitted && !std::isnan(m.estimate[j])) {
          holding.push_back({m.weight, m.estimate[j], m.se[j]});
        }
      }
      term.models = holding.size();
      term.coefficients.push_back({design.names[j], averageEstimate(holding)});
    }
    term.weight = term.coefficients.front().average.weight;
    terms.push_back(std::move(term));
  };
  average(design.names.front(), 0, 1);
  for (const ModeratorTerm& t : design.terms) {
    average(t.name, t.first, t.count);
  }
  return terms;
}

}  // namespace

double subsetCount(std::size_t terms, std::size_t maxTerms) {
  // C(n, j + 1) = C(n, j)·(n − j)/(j + 1): every partial product is an integer, exact in a
  // double below 2^53.
  double total = 0.0;
  double choose = 1.0;
  for (std::size_t j = 0; j <= std::min(terms, maxTerms); ++j) {
    total += choose;
    choose = choose * static_cast<double>(terms - j) / static_cast<double>(j + 1);
  }
  return total;
}

std::vector<std::vector<std::size_t>> termSubsets(std::size_t terms, std::size_t maxTerms) {
  std::vector<std::vector<std::size_t>> subsets{{}};
  for (std::size_t size = 1; size <= std::min(terms, maxTerms); ++size) {
    std::vector<std::size_t> s(size);
    for (std::size_t i = 0; i < size; ++i) {
      s[i] = i;
    }
    while (true) {
      subsets.push_back(s);
      // The next combination: raise the last member that can still rise, reset those after it.
      std::size_t i = size;
      while (i > 0 && s[i - 1] == terms - size + (i - 1)) {
        --i;
      }
      if (i == 0) {
        break;
      }
      ++s[i - 1];
      for (std::size_t j = i; j < size; ++j) {
        s[j] = s[j - 1] + 1;
      }
    }
  }
  return subsets;
}

AllSubsets allSubsets(const PhyloTree& phylogeny, const MultilevelData& data,
                      const MultilevelResult& full, const MultilevelOptions& options,
                      std::size_t maxTerms, unsigned threads) {
  const ModeratorDesign& design = *data.moderators;
  AllSubsets result;
  for (const ModeratorTerm& term : design.terms) {
    result.termNames.push_back(term.name);
  }
  result.effects = data.effects.size();
  result.maxTerms = std::min(maxTerms, design.terms.size());
  // Likelihoods of different fixed parts compare under ML only; the refits need no intervals
  // and no tests beyond each coefficient's SE.
  MultilevelOptions quick = options;
  quick.method = Estimation::kMl;
  quick.intervals = false;
  quick.phylogenyTest = false;
  quick.robust.reset();
  quick.test = CoefficientTest::kZ;
  quick.dfs = DegreesRule::kResidual;
  quick.start = full.sigma2;
  quick.threads = 1;
  const std::vector<std::vector<std::size_t>> subsets =
      termSubsets(design.terms.size(), result.maxTerms);
  std::vector<SubsetModel> models(subsets.size());
  parallelFor(subsets.size(), std::max(1u, threads), [&](unsigned, std::size_t m) {
    SubsetModel& model = models[m];
    model.terms = subsets[m];
    model.estimate.assign(design.columns(), kNaN);
    model.se.assign(design.columns(), kNaN);
    const std::optional<MultilevelResult> r = fitSubset(phylogeny, data, model.terms, quick);
    model.fitted = r.has_value();
    model.logLik = r ? r->logLik : kNaN;
    model.aicc = r ? r->aicc : kNaN;
    const std::vector<std::size_t> columns = modelColumns(design, model.terms);
    model.parameters = columns.size();
    if (r) {
      model.parameters += r->components.size();
      for (std::size_t c = 0; c < columns.size(); ++c) {
        model.estimate[columns[c]] = r->coefficients[c].estimate;
        model.se[columns[c]] = r->coefficients[c].se;
      }
    }
  });
  std::vector<double> criteria;
  for (const SubsetModel& m : models) {
    criteria.push_back(m.aicc);
    if (!m.fitted) {
      result.notices.push_back("section D's all-subsets fits: the model with " +
                               modelName(result.termNames, m.terms) +
                               " did not converge; it carries no weight");
    }
  }
  const std::vector<double> weights = akaikeWeights(criteria);
  double best = std::numeric_limits<double>::infinity();
  for (double a : criteria) {
    best = std::isnan(a) ? best : std::min(best, a);
  }
  for (std::size_t m = 0; m < models.size(); ++m) {
    models[m].weight = weights.empty() ? 0.0 : weights[m];
    models[m].deltaAicc = models[m].aicc - best;
  }
  result.terms = averagedTerms(design, models);
  std::stable_sort(models.begin(), models.end(), [](const SubsetModel& a, const SubsetModel& b) {
    return a.fitted && (!b.fitted || a.aicc < b.aicc);
  });
  result.models = std::move(models);
  return result;
}

}  // namespace sylvara
