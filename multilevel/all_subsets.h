#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "meta/model_averaging.h"
#include "multilevel/multilevel_analysis.h"
#include "tree_class/phylo_tree.h"

namespace sylvara {

/// The most models a set may hold unless the terms per model are bounded.
inline constexpr std::size_t kMostSubsetModels = std::size_t{1} << 15;

/// One model of the set: the intercept and some of the moderator terms, fitted by ML.
struct SubsetModel {
  std::vector<std::size_t> terms;  // indices into AllSubsets::termNames, increasing
  bool fitted = false;             // false: no convergence (figures NaN, weight 0)
  double logLik = 0.0;
  std::size_t parameters = 0;  // AICc's k: the coefficients and the fitted variances
  double aicc = 0.0;
  double deltaAicc = 0.0;
  double weight = 0.0;           // the Akaike weight
  std::vector<double> estimate;  // per column of the full design; NaN outside the model
  std::vector<double> se;
};

/// One design column averaged over the models that hold it.
struct AveragedCoefficient {
  std::string name;  // the design column's name
  AveragedEstimate average;
};

/// One term (the intercept first) with its summed weight and its averaged coefficients.
struct AveragedTerm {
  std::string name;
  double weight = 0.0;     // Σ w_m over the models that hold it
  std::size_t models = 0;  // models that hold it and were fitted
  std::vector<AveragedCoefficient> coefficients;
};

/// Every subset of section D's moderator terms, ranked, and the terms averaged over them.
struct AllSubsets {
  std::vector<std::string> termNames;  // the design's terms, in its order
  std::vector<SubsetModel> models;     // by AICc, best first; ties and unfitted in set order
  std::vector<AveragedTerm> terms;     // the intercept, then each term in the design's order
  std::size_t effects = 0;             // n of AICc
  std::size_t maxTerms = 0;            // the most terms a model holds
  std::vector<std::string> notices;    // models that could not be fitted
};

/// Σ_{j ≤ maxTerms} C(terms, j): the models of at most maxTerms of `terms` terms (exact below
/// 2^53).
double subsetCount(std::size_t terms, std::size_t maxTerms);

/// Every subset of {0, …, terms − 1} with at most maxTerms members, by size and then in
/// lexicographic order; the empty subset first.
std::vector<std::vector<std::size_t>> termSubsets(std::size_t terms, std::size_t maxTerms);

/// Fits section D's model (data.moderators must be set) by ML for every subset of its
/// moderator terms with at most maxTerms of them (each categorical term with all its columns,
/// the intercept in every model): the same levels and sampling covariance as `options`, no
/// intervals, phylogeny test or robust tests, started from `full`'s variances, on `threads`
/// workers of one BLAS thread each so that the figures do not depend on their number. Ranks the
/// models by AICc (k = p + fitted variances, n = effects) and averages each term's
/// coefficients. A model that does not converge, from the full fit's variances or from the
/// data's, is kept unfitted with a notice and weight 0.
AllSubsets allSubsets(const PhyloTree& phylogeny, const MultilevelData& data,
                      const MultilevelResult& full, const MultilevelOptions& options,
                      std::size_t maxTerms, unsigned threads);

}  // namespace sylvara
