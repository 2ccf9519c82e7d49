#include "multilevel/multilevel_bias.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/errors.h"

namespace sylvara {

namespace {

// The design `base` (or the intercept alone) with `column` after it, named `name`.
ModeratorDesign withColumn(const ModeratorDesign* base, std::size_t k,
                           const std::vector<double>& column, const std::string& name) {
  ModeratorDesign design;
  if (base) {
    design = *base;
  } else {
    design.rows = k;
    design.names = {"intercept"};
    design.x.assign(k, 1.0);
  }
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

SlopeTest lastSlope(const MultilevelResult& r) {
  const MultilevelCoefficient& c = r.coefficients.back();
  return SlopeTest{c.estimate, c.se, c.p};
}

}  // namespace

MultilevelBias multilevelBias(const PhyloTree& phylogeny, const MultilevelData& data,
                              const MultilevelResult& fit, const std::vector<double>* year,
                              const MultilevelOptions& options) {
  const std::size_t k = data.effects.size();
  MultilevelOptions quick = options;
  quick.intervals = false;
  quick.phylogenyTest = false;
  quick.start = fit.sigma2;
  std::vector<double> se(k);
  for (std::size_t i = 0; i < k; ++i) {
    se[i] = std::sqrt(data.structure.variances[i]);
  }
  const auto constant = [](const std::vector<double>& x) {
    return std::all_of(x.begin(), x.end(), [&x](double v) { return v == x.front(); });
  };
  if (constant(se)) {
    throw NumericalError(
        "every effect has the same sampling variance, so no slope of the "
        "standard error can be estimated");
  }
  if (year && constant(*year)) {
    throw NumericalError("every effect has the same year, so the time-lag test has no slope");
  }
  const ModeratorDesign* own = data.moderators ? &*data.moderators : nullptr;
  MultilevelBias bias;
  bias.egger = lastSlope(refit(phylogeny, data, withColumn(own, k, se, "sqrt(vi)"), quick));
  const MultilevelResult pet =
      refit(phylogeny, data, withColumn(nullptr, k, se, "sqrt(vi)"), quick);
  bias.petPeese.petP = pet.coefficients.front().p;
  if (bias.petPeese.petP < 0.05) {
    const MultilevelResult peese =
        refit(phylogeny, data, withColumn(nullptr, k, data.structure.variances, "vi"), quick);
    bias.petPeese.estimate = peese.coefficients.front().estimate;
    bias.petPeese.se = peese.coefficients.front().se;
    bias.petPeese.method = "PEESE";
  } else {
    bias.petPeese.estimate = pet.coefficients.front().estimate;
    bias.petPeese.se = pet.coefficients.front().se;
    bias.petPeese.method = "PET";
  }
  if (year) {
    bias.timeLag = lastSlope(refit(phylogeny, data, withColumn(nullptr, k, *year, "year"), quick));
  }
  return bias;
}

}  // namespace sylvara
