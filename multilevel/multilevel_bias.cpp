#include "multilevel/multilevel_bias.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <utility>

namespace sylvara {

namespace {

// The intercept alone, as a design of k rows.
ModeratorDesign interceptOnly(std::size_t k) {
  ModeratorDesign design;
  design.rows = k;
  design.names = {"intercept"};
  design.x.assign(k, 1.0);
  return design;
}

// The fit's own fixed part: its moderators, or its group means coded as the intercept and an
// indicator of each further group, which spans the same columns, so a column added beside it
// has the slope it has beside the means themselves.
ModeratorDesign ownFixedPart(const MultilevelData& data) {
  if (data.moderators) {
    return *data.moderators;
  }
  const std::size_t k = data.effects.size();
  ModeratorDesign design = interceptOnly(k);
  for (std::size_t g = 1; g < data.groupLabels.size(); ++g) {
    design.names.push_back("group " + data.groupLabels[g]);
    for (std::size_t i = 0; i < k; ++i) {
      design.x.push_back(data.group[i] == g ? 1.0 : 0.0);
    }
  }
  if (data.groupLabels.size() > 1) {
    ModeratorTerm term;
    term.name = "group";
    term.first = 1;
    term.count = data.groupLabels.size() - 1;
    term.categorical = true;
    design.terms.push_back(term);
  }
  return design;
}

// `design` with `column` after it, named `name`.
ModeratorDesign withColumn(ModeratorDesign design, const std::vector<double>& column,
                           const std::string& name) {
  ModeratorTerm term;
  term.name = name;
  term.first = design.columns();
  term.count = 1;
  design.terms.push_back(term);
  design.names.push_back(name);
  design.x.insert(design.x.end(), column.begin(), column.end());
  return design;
}

MultilevelResult refit(const PhyloTree& phylogeny, const MultilevelData& data,
                       ModeratorDesign design, const MultilevelOptions& options) {
  MultilevelData copy = data;
  copy.moderators = std::move(design);
  return multilevelMetaAnalysis(phylogeny, copy, options);
}

// A year as the data give it: a whole number without decimals.
std::string yearText(double year) {
  std::ostringstream text;
  text << std::setprecision(15) << year;
  return text.str();
}

SlopeTest lastSlope(const MultilevelResult& r) {
  const MultilevelCoefficient& c = r.coefficients.back();
  return SlopeTest{c.estimate, c.se, c.p};
}

// PET's intercept beside √vᵢ alone, or PEESE's beside vᵢ when PET's differs from 0.
PetPeese petPeese(const PhyloTree& phylogeny, const MultilevelData& data,
                  const std::vector<double>& se, const MultilevelOptions& quick) {
  const std::size_t k = data.effects.size();
  const MultilevelResult pet =
      refit(phylogeny, data, withColumn(interceptOnly(k), se, "sqrt(vi)"), quick);
  PetPeese result;
  result.petP = pet.coefficients.front().p;
  if (result.petP < 0.05) {
    const MultilevelResult peese =
        refit(phylogeny, data, withColumn(interceptOnly(k), data.structure.variances, "vi"), quick);
    result.estimate = peese.coefficients.front().estimate;
    result.se = peese.coefficients.front().se;
    result.method = "PEESE";
  } else {
    result.estimate = pet.coefficients.front().estimate;
    result.se = pet.coefficients.front().se;
    result.method = "PET";
  }
  return result;
}

}  // namespace

MultilevelBias multilevelBias(const PhyloTree& phylogeny, const MultilevelData& data,
                              const MultilevelResult& fit, const std::vector<double>* year,
                              const MultilevelOptions& options) {
  const std::size_t k = data.effects.size();
  MultilevelOptions quick = options;
  quick.intervals = false;
  quick.robust.reset();
  quick.phylogenyTest = false;
  quick.start = fit.sigma2;
  std::vector<double> se(k);
  for (std::size_t i = 0; i < k; ++i) {
    se[i] = std::sqrt(data.structure.variances[i]);
  }
  const auto constant = [](const std::vector<double>& x) {
    return std::all_of(x.begin(), x.end(), [&x](double v) { return v == x.front(); });
  };
  MultilevelBias bias;
  if (constant(se)) {
    bias.notices.push_back(
        {"section D's Egger test and PET-PEESE: every effect has the same "
         "sampling variance, so the standard error has no slope",
         "Egger test and PET-PEESE not shown"});
  } else {
    bias.egger =
        lastSlope(refit(phylogeny, data, withColumn(ownFixedPart(data), se, "sqrt(vi)"), quick));
    bias.petPeese = petPeese(phylogeny, data, se, quick);
  }
  if (year && constant(*year)) {
    bias.notices.push_back({"section D's time-lag test: every effect has the same year (" +
                                yearText(year->front()) + "), so the year has no slope",
                            "Time-lag test not shown"});
  } else if (year) {
    bias.timeLag =
        lastSlope(refit(phylogeny, data, withColumn(ownFixedPart(data), *year, "year"), quick));
  }
  return bias;
}

}  // namespace sylvara
