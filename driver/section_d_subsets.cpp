#include "driver/section_d_subsets.h"

#include <cstdio>

#include "base/errors.h"
#include "multilevel/all_subsets.h"

namespace sylvara {

void checkSubsetCount(const ModeratorDesign& design, std::size_t maxTerms,
                      const std::string& dataFile) {
  const std::size_t terms = design.terms.size();
  const double models = subsetCount(terms, terms);
  if (maxTerms != 0 || models <= static_cast<double>(kMostSubsetModels)) {
    return;
  }
  char count[32];
  std::snprintf(count, sizeof count, "%.0f", models);
  throw InputError(dataFile + ": section D's --all-subsets would fit " + count +
                   " models (every subset of " + std::to_string(terms) + " terms), more than " +
                   std::to_string(kMostSubsetModels) +
                   "; give --max-terms N to fit only models of at most N terms");
}

}  // namespace sylvara
