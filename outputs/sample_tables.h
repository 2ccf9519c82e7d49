#pragma once

#include "outputs/sample_results.h"

namespace sylvara {

class Console;

/// Section E on the console: its heading "RESULTS SECTION E. Phylogenetic uncertainty (m
/// trees).", TABLE 1 with section B's estimates pooled by Rubin's rules, TABLE 2 with the spread
/// over the trees of the heterogeneity statistics and of the phylogenetic model's fit.
void printSectionE(Console& console, const PooledSample& pooled, bool boxRules);

}  // namespace sylvara
