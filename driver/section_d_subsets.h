#pragma once

#include <cstddef>
#include <string>

#include "meta/moderators.h"

namespace sylvara {

/// Checks, before any fit, that --all-subsets over the terms of `design` asks for at most
/// kMostSubsetModels models, or that `maxTerms` (0: no bound) bounds them. Throws InputError
/// naming `dataFile`, the number of models and the way to bound them.
void checkSubsetCount(const ModeratorDesign& design, std::size_t maxTerms,
                      const std::string& dataFile);

}  // namespace sylvara
